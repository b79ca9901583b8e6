// The display patch subsystem: the session's commands; the checks, runs and profile commands
// come with their own parts.
#include "display_patch/patch_subsystem.h"

#include "base/errors.h"
#include "display_patch/checks.h"
#include "display_patch/profiles.h"
#include "display_patch/runs.h"
#include "display_patch/session.h"

namespace ov {

namespace {

class DisplayPatches final : public PatchSubsystem {
 public:
  explicit DisplayPatches(SessionOptions options)
      : session_(std::move(options)), profiles_(session_, profile_backend(session_.options())) {
    for (const std::string& name : patch_commands()) {
      table_[name] = [name](const Json&) -> HandlerResult {
        throw PatchError(name + " is not available in this build yet");
      };
    }
    table_["patch_open"] = [this](const Json& c) -> HandlerResult {
      return session_.patch_open(c);
    };
    table_["patch_show"] = [this](const Json& c) -> HandlerResult {
      return session_.patch_show(c);
    };
    table_["patch_move"] = [this](const Json& c) -> HandlerResult {
      return session_.patch_move(c);
    };
    table_["patch_close"] = [this](const Json& c) -> HandlerResult {
      return session_.patch_close(c);
    };
    table_["display_check"] = [this](const Json& c) -> HandlerResult {
      return display_check(session_, c);
    };
    table_["uniformity"] = [this](const Json& c) -> HandlerResult {
      return uniformity(session_, c);
    };
    table_["stability"] = [this](const Json& c) -> HandlerResult { return stability(session_, c); };
    table_["profile_install"] = [this](const Json& c) -> HandlerResult {
      return profiles_.install(c);
    };
    table_["profile_restore"] = [this](const Json& c) -> HandlerResult {
      return profiles_.restore(c);
    };
  }
  const HandlerTable& handlers() const override { return table_; }
  void close_session() override { session_.close(); }

 private:
  static std::shared_ptr<ProfileBackend> profile_backend(const SessionOptions& options) {
    if (options.profile_backend)
      return options.profile_backend;
    return system_profile_backend(options);
  }

  Session session_;
  Profiles profiles_;
  HandlerTable table_;
};

}  // namespace

std::unique_ptr<PatchSubsystem> load_display_patch() {
  return make_display_patch(SessionOptions::system());
}

std::unique_ptr<PatchSubsystem> make_display_patch(SessionOptions options) {
  return std::make_unique<DisplayPatches>(std::move(options));
}

}  // namespace ov
