// profile_install and profile_restore: the checks, the file name, the kept record and its copy.
#include "display_patch/profiles.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/chrono.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/logging.h"
#include "base/members.h"
#include "display_patch/display_match.h"
#include "display_patch/session.h"
#include "platform/files.h"
#include "platform/sha1.h"
#include "platform/system.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

std::string text_of(const Json& record, const char* key) {
  const Json& value = member(record, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

bool same(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The time of a restore as a file name holds it: 2026-10-20T140307Z.
std::string without_colons(std::string text) {
  std::erase(text, ':');
  return text;
}

std::string today() {
  return fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::time(nullptr)));
}

Json read_record(const fs::path& path) {
  const std::optional<Json> parsed = decode_json(read_whole_file(path), JsonLimits{16, 1 << 20});
  if (!parsed || !parsed->is_object())
    throw PatchError(fmt::format("the kept record {} is not a JSON record", path_text(path)));
  return *parsed;
}

}  // namespace

void check_display_profile(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ICC_MIN_SIZE || !same(bytes, 36, "acsp"))
    throw PatchError("not an ICC profile");
  if (be32(bytes, 0) != bytes.size())
    throw PatchError("the ICC profile is truncated or padded");
  if (!same(bytes, 12, "mntr") || !same(bytes, 16, "RGB "))
    throw PatchError(
        fmt::format("not an RGB display profile (class {})", quoted_bytes(bytes.subspan(12, 4))));
  // A tag outside the profile would be read past its end by every program that uses it.
  const std::uint64_t count = be32(bytes, 128);
  bool inside = ICC_MIN_SIZE + count * 12 <= bytes.size();
  for (std::uint64_t t = 0; inside && t < count; ++t) {
    const std::size_t entry = ICC_MIN_SIZE + t * 12;
    inside = std::uint64_t{be32(bytes, entry + 4)} + be32(bytes, entry + 8) <= bytes.size();
  }
  if (!inside)
    throw PatchError("the ICC profile's tag table points past its end");
  // A profile that only describes itself passes every check above, yet no colour-managed
  // program can use it: it needs the matrix and curves, or a device-to-PCS table.
  const auto has = [&](std::string_view tag) {
    for (std::uint64_t t = 0; t < count; ++t)
      if (same(bytes, ICC_MIN_SIZE + t * 12, tag))
        return true;
    return false;
  };
  const bool matrix =
      has("rXYZ") && has("gXYZ") && has("bXYZ") && has("rTRC") && has("gTRC") && has("bTRC");
  if (!matrix && !has("A2B0"))
    throw PatchError(NO_DISPLAY_TRANSFORM);
}

std::string quoted_bytes(std::span<const std::uint8_t> bytes) {
  std::string text = "b'";
  for (const std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F)
      text += static_cast<char>(b);
    else
      text += fmt::format("\\x{:02x}", b);
  }
  return text + "'";
}

std::string profile_file_name(const std::string& name, const std::string& model,
                              const std::string& date) {
  const std::string chosen =
      !name.empty() ? name : fmt::format("Ovalis {} {}", model.empty() ? "display" : model, date);
  std::string safe = safe_name(chosen);
  const std::string tail = lower(safe.size() >= 4 ? safe.substr(safe.size() - 4) : safe);
  if (tail != ".icc" && tail != ".icm")
    safe += ".icc";
  return safe;
}

ProfileFiles ProfileFiles::system() {
  return {
      [](const fs::path& path, const std::string& bytes) { write_file_atomically(path, bytes); },
      [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }};
}

void ProfileFiles::copy(const fs::path& from, const fs::path& to) const {
  const auto time = fs::last_write_time(from);
  write(to, read_whole_file(from));
  std::error_code ignored;  // the copy is whole either way; its time is a courtesy
  fs::last_write_time(to, time, ignored);
}

bool kept_file_replaced(const Json& record, const fs::path& path) {
  const std::string copy = text_of(record, "copy");
  if (path.empty() || copy.empty())
    return false;
  const std::optional<std::string> bytes = read_file(path);
  if (!bytes)
    return true;
  return sha1_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())) !=
         text_of(record, "sha1");
}

std::string read_whole_file(const fs::path& path) {
  std::optional<std::string> bytes = read_file(path);
  if (!bytes)
    throw std::system_error(errno, std::generic_category(), "cannot read " + path_text(path));
  return std::move(*bytes);
}

Profiles::Profiles(Session& session, std::shared_ptr<ProfileBackend> backend, ProfileFiles files)
    : session_(session), backend_(std::move(backend)), files_(std::move(files)) {}

fs::path Profiles::backup_folder(const Json& live) const {
  // safe_name turns the key of a display without EDID identity, ":", into "_".
  return session_.options().support_folder / "profiles" / "before_tessaline" /
         safe_name(display_key(live));
}

// Called with the folder's lock held.
Json Profiles::keep_original(const Json& live, const fs::path& folder) {
  const fs::path original = folder / KEPT_RECORD_FILE;
  if (fs::exists(original))
    return read_record(original);

  ProfileInUse in_use = backend_->in_use(live);
  Json record = Json::object();
  record["display"] = display_key(live);
  record["saved"] = Session::now_iso();
  record["name"] = in_use.name.value_or(text_of(live, "icc_profile"));
  for (const auto& [key, value] : in_use.members.items())
    record[key] = value;

  std::error_code error;
  if (!in_use.file.empty() && fs::is_regular_file(in_use.file, error)) {
    const fs::path copy = folder / in_use.file.filename();
    const std::string bytes = read_whole_file(in_use.file);
    files_.copy(in_use.file, copy);
    record["copy"] = path_text(copy);
    record["sha1"] =
        sha1_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } else if (in_use.bytes && !in_use.bytes->empty()) {
    const fs::path copy = folder / in_use.copy_name;
    files_.write(copy, *in_use.bytes);
    record["copy"] = path_text(copy);
    record["sha1"] = sha1_hex(std::span(reinterpret_cast<const std::uint8_t*>(in_use.bytes->data()),
                                        in_use.bytes->size()));
  }
  files_.write(original, record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  return record;
}

Json Profiles::install(const Json& command) {
  // 1-3. The display, and a run of this process on it that showed enough patches.
  const Json live = resolve_display(member(command, "display"), session_.options().displays());
  const std::string key = display_key(live);
  const std::string run_id = text_member(command, "run_id", "");
  const auto run = session_.runs.find(run_id);
  if (run == session_.runs.end() || run->second.display != key)
    throw PatchError("install a profile measured in this session's patch run on this display");
  if (run->second.shown < MIN_PATCHES_FOR_INSTALL)
    throw PatchError(
        fmt::format("the run showed {} patches; a profile needs more", run->second.shown));

  // 4-5. The bytes.
  const std::string text = text_member(command, "icc_base64", "");
  const std::optional<std::vector<std::uint8_t>> bytes = decode_base64(text);
  if (!bytes)
    throw PatchError("icc_base64 is not base64");
  check_display_profile(*bytes);

  // 6-8. The name, the operator's profile kept once, the install.
  const std::string file_name =
      profile_file_name(text_member(command, "name", ""), text_of(live, "model"), today());
  const fs::path folder = backup_folder(live);
  fs::create_directories(folder);
  const FileLock lock(folder / BACKUP_LOCK_FILE);
  const Json previous = keep_original(live, folder);
  const std::string content(bytes->begin(), bytes->end());
  const fs::path installed = backend_->install(live, file_name, content, files_);

  get_logger("display_patch")
      ->info("profile {} installed for {} (before: {})", path_text(installed), key,
             text_of(previous, "name"));
  Json reply = Json::object();
  reply["installed"] = path_text(installed);
  reply["assigned"] = true;
  reply["sha1"] = sha1_hex(*bytes);
  reply["previous"] = previous;
  return reply;
}

Json Profiles::restore(const Json& command) {
  const Json live = resolve_display(member(command, "display"), session_.options().displays());
  const fs::path folder = backup_folder(live);
  const fs::path original = folder / KEPT_RECORD_FILE;
  if (!fs::exists(original))
    throw PatchError("the Tessaline has not changed this display's profile");
  const FileLock lock(folder / BACKUP_LOCK_FILE);
  if (!fs::exists(original))  // restored by another host meanwhile
    throw PatchError("the Tessaline has not changed this display's profile");
  const Json record = read_record(original);
  backend_->restore(live, record, files_);
  // A record retired within the same second as an earlier one goes beside it, never over it.
  const std::string stamp = without_colons(Session::now_iso());
  fs::path retired = folder / fmt::format("restored_{}.json", stamp);
  for (int n = 2; fs::exists(retired); ++n)
    retired = folder / fmt::format("restored_{}-{}.json", stamp, n);
  files_.rename(original, retired);
  const std::string name = text_of(record, "name");
  Json reply = Json::object();
  reply["restored"] = name.empty() ? std::string(SYSTEM_DEFAULT) : name;
  reply["record"] = record;
  return reply;
}

}  // namespace ov
