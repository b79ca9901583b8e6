// Dispatch of one command record to a handler table.
#pragma once

#include <string>

#include "base/json.h"
#include "base/logging.h"
#include "runtime/host.h"

namespace ov {

// The command name of a record: its `cmd` member as text, empty when missing.
std::string command_name(const Json& command);

// The reply to `command` (envelope: ok, cmd, id when present, then the handler's members or
// error), or DEFERRED. The host's table is looked up first, then the common table. Never
// throws for a command object; a message that is not an object gets an error reply with an
// empty cmd.
HandlerResult dispatch(const HandlerTable& table, const Json& command, spdlog::logger& log,
                       const HandlerTable& common = {});

}  // namespace ov
