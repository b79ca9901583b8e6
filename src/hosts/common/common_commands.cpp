// The common command table.
#include "hosts/common/common_commands.h"

#include <string>

#include "base/errors.h"
#include "displays/displays.h"
#include "runtime/patch.h"

namespace ov {

const HandlerTable& common_handlers() {
  static const HandlerTable table = [] {
    HandlerTable common;
    common["displays"] = [](const Json& command) -> HandlerResult {
      return displays_command(command);
    };
    for (const std::string& name : patch_commands()) {
      common[name] = [name](const Json& command) -> HandlerResult {
        const HandlerTable& patch = patch_subsystem().handlers();
        const auto it = patch.find(name);
        if (it == patch.end())
          throw PatchError(name + " is not available in this build");
        return it->second(command);
      };
    }
    return common;
  }();
  return table;
}

}  // namespace ov
