// The seam to the display patch subsystem, which is created on the first patch command only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/host.h"

namespace ov {

// The nine patch and profile commands, in their fixed order.
const std::vector<std::string>& patch_commands();

class PatchSubsystem {
 public:
  virtual ~PatchSubsystem() = default;
  // The subsystem's own handlers, one per patch command.
  virtual const HandlerTable& handlers() const = 0;
  // Ends any patch session, telling its painter to quit.
  virtual void close_session() = 0;
};

using PatchLoader = std::function<std::unique_ptr<PatchSubsystem>()>;

// Chooses how the subsystem is created; the program installs its own before serving.
// Without one, patch commands fail with a PatchError.
void set_patch_loader(PatchLoader loader);
// True once the first patch command has created the subsystem.
bool patch_subsystem_loaded();
// The subsystem, created on the first call. Throws PatchError when it cannot be created.
PatchSubsystem& patch_subsystem();
// If the subsystem exists, ends its session (the painter quits); errors are ignored.
// Creates nothing.
void close_patch_window();
// Drops the subsystem and the loader (tests only).
void reset_patch_subsystem_for_tests();

}  // namespace ov
