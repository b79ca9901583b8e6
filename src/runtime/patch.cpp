// The lazily created patch subsystem.
#include "runtime/patch.h"

#include "base/errors.h"

namespace ov {

const std::vector<std::string>& patch_commands() {
  static const std::vector<std::string> names = {
      "patch_open", "patch_show", "patch_close",     "patch_move",     "display_check",
      "uniformity", "stability",  "profile_install", "profile_restore"};
  return names;
}

namespace {

struct PatchState {
  PatchLoader loader;
  std::unique_ptr<PatchSubsystem> subsystem;
};

PatchState& state() {
  static PatchState patch_state;
  return patch_state;
}

}  // namespace

void set_patch_loader(PatchLoader loader) {
  state().loader = std::move(loader);
}

bool patch_subsystem_loaded() {
  return state().subsystem != nullptr;
}

PatchSubsystem& patch_subsystem() {
  PatchState& patch = state();
  if (!patch.subsystem) {
    if (!patch.loader)
      throw PatchError("display patches are not part of this program");
    patch.subsystem = patch.loader();
    if (!patch.subsystem)
      throw PatchError("the display patch subsystem could not be loaded");
  }
  return *patch.subsystem;
}

void close_patch_window() {
  PatchState& patch = state();
  if (!patch.subsystem)
    return;
  try {
    patch.subsystem->close_session();
  } catch (...) {
    // The host is shutting down; a painter that cannot be told to quit dies with it.
  }
}

void reset_patch_subsystem_for_tests() {
  state().subsystem.reset();
  state().loader = nullptr;
}

}  // namespace ov
