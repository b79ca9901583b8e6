// Display profiles through ColorSync, which the painter program reads and sets in its one-shot
// --profile-state and --assign modes. Portable: tests run it against a stand-in painter.
#include <cerrno>
#include <system_error>

#include "base/errors.h"
#include "base/format.h"
#include "base/json.h"
#include "display_patch/profiles_painter.h"
#include "platform/process.h"
#include "platform/system.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

PainterProfileBackend::PainterProfileBackend(PainterCommandFor painter_command,
                                             fs::path profile_folder,
                                             std::chrono::milliseconds time_limit)
    : painter_command_(std::move(painter_command)),
      profile_folder_(std::move(profile_folder)),
      time_limit_(time_limit) {}

ProcessResult PainterProfileBackend::run(const Json& live, std::vector<std::string> mode) const {
  const Json& device = live.is_object() && live.contains("device") ? live["device"] : Json();
  std::vector<std::string> args{"--display",
                                device.is_string() ? device.get<std::string>() : device.dump()};
  args.insert(args.end(), mode.begin(), mode.end());
  const PainterCommand command = painter_command_(args);
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  ProcessResult result = run_process(argv, time_limit_);
  if (!result.started)
    throw std::system_error(ENOENT, std::generic_category(), "cannot start " + command.program);
  if (result.timed_out)
    throw std::system_error(ETIMEDOUT, std::generic_category(),
                            fmt::format("{} did not finish within {} s", command.program,
                                        time_limit_.count() / 1000.0));
  return result;
}

std::string PainterProfileBackend::custom_path(const Json& live) const {
  const ProcessResult state = run(live, {"--profile-state"});
  // Output that is not a JSON record reads as a display without a custom profile.
  const std::optional<Json> record = decode_json(trimmed(state.out), JsonLimits{16, 1 << 20});
  if (!record || !record->is_object())
    return "";
  const auto custom = record->find("custom");
  if (custom == record->end() || !custom->is_object() || custom->empty())
    return "";
  const auto preferred = custom->find("1");
  const Json& path = preferred != custom->end() ? *preferred : custom->begin().value();
  // Only an absolute path names a file: an entry that is no file URL comes as the value's
  // description (a null entry as "<CFNull 0x...>"), which means no custom profile.
  if (!path.is_string() || path.get<std::string>().rfind('/', 0) != 0)
    return "";
  return path.get<std::string>();
}

void PainterProfileBackend::assign(const Json& live, const std::string& path) const {
  const ProcessResult result = run(live, {"--assign", path});
  if (result.exit_status == 0 && result.out.find("assigned") != std::string::npos)
    return;
  const std::string said = trimmed(result.out);
  throw PatchError(fmt::format("ColorSync refused the profile: {}",
                               said.empty() ? std::to_string(result.exit_status) : said));
}

ProfileInUse PainterProfileBackend::in_use(const Json& live) {
  ProfileInUse in_use;
  const std::string path = custom_path(live);
  in_use.members["custom_path"] = path;
  in_use.file = path;
  return in_use;
}

fs::path PainterProfileBackend::install(const Json& live, const std::string& file_name,
                                        const std::string& bytes, const ProfileFiles& files) {
  const fs::path installed = profile_folder_ / file_name;
  files.write(installed, bytes);
  assign(live, path_text(installed));
  return installed;
}

void PainterProfileBackend::restore(const Json& live, const Json& record,
                                    const ProfileFiles& files) {
  const std::string path = record.contains("custom_path") && record["custom_path"].is_string()
                               ? record["custom_path"].get<std::string>()
                               : std::string();
  // Gone, or overwritten by an install of the same name: the kept copy goes back first.
  if (kept_file_replaced(record, path))
    files.copy(record["copy"].get<std::string>(), path);
  assign(live, path.empty() ? "none" : path);
}

}  // namespace ov
