// The display patch subsystem while patches are not built: every command says so.
#include "display_patch/patch_subsystem.h"

#include "base/errors.h"

namespace ov {

namespace {

class UnavailablePatches final : public PatchSubsystem {
 public:
  UnavailablePatches() {
    for (const std::string& name : patch_commands()) {
      table_[name] = [](const Json&) -> HandlerResult {
        throw PatchError("display patches are not available in this build yet");
      };
    }
  }
  const HandlerTable& handlers() const override { return table_; }
  void close_session() override {}

 private:
  HandlerTable table_;
};

}  // namespace

std::unique_ptr<PatchSubsystem> load_display_patch() {
  return std::make_unique<UnavailablePatches>();
}

}  // namespace ov
