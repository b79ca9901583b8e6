// Keeping a Mac awake: the system's caffeinate program.
#include "hosts/i1display_host/keep_awake.h"
#include "platform/system.h"

namespace ov {

std::unique_ptr<KeepAwake> system_keep_awake(const Logger& log, Clock& clock) {
  return std::make_unique<CaffeinateKeepAwake>("/usr/bin/caffeinate", log, clock,
                                               static_cast<long>(current_process_id()));
}

}  // namespace ov
