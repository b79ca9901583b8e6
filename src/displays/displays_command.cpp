// The displays command: this system's enumeration as a reply that never fails.
#include <exception>

#include "base/errors.h"
#include "base/logging.h"
#include "displays/displays.h"
#include "displays/displays_platform.h"

namespace ov {

Json displays_reply(const std::function<DisplayInventory()>& enumerate,
                    const std::string& platform) {
  Json reply = Json::object();
  Json list = Json::array();
  std::string note;
  try {
    const DisplayInventory inventory = enumerate();
    for (const DisplayEntry& entry : inventory.entries)
      list.push_back(entry.to_json());
    note = inventory.note;
    if (!note.empty())
      runtime_logger()->warn("displays incomplete: {}", note);
  } catch (const std::exception& e) {
    list = Json::array();
    note = error_text(e);
    runtime_logger()->warn("displays failed: {}", e.what());
  }
  reply["displays"] = std::move(list);
  reply["platform"] = platform;
  if (!note.empty())
    reply["note"] = note;
  return reply;
}

Json displays_command(const Json& /*command*/) {
  return displays_reply(enumerate_displays, displays_platform());
}

}  // namespace ov
