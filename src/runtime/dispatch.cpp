// Dispatch: one place where handler results and errors become replies.
#include "runtime/dispatch.h"

#include <optional>

#include "base/errors.h"

namespace ov {

std::string command_name(const Json& command) {
  if (!command.is_object())
    return "";
  const auto it = command.find("cmd");
  if (it == command.end())
    return "";
  if (it->is_string())
    return it->get<std::string>();
  return encode_compact(*it);
}

namespace {

Json error_reply(Json reply, const std::string& error) {
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

const Handler* find_handler(const HandlerTable& table, const std::string& name) {
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

HandlerResult dispatch(const HandlerTable& table, const Json& command, spdlog::logger& log,
                       const HandlerTable& common) {
  const std::string name = command_name(command);
  Json reply = Json::object();
  // The envelope and a typical handler's members without growing the vector on the way; the
  // envelope's names are new to the empty reply, so they are appended without the map's search.
  auto& members = reply.get_ref<Json::object_t&>();
  members.reserve(8);
  members.Container::emplace_back("ok", true);
  members.Container::emplace_back("cmd", name);
  if (!command.is_object()) {
    return error_reply(std::move(reply), "RequestError: a command must be a JSON object");
  }
  if (const auto id = command.find("id"); id != command.end())
    members.Container::emplace_back("id", *id);

  const Handler* handler = find_handler(table, name);
  if (handler == nullptr)
    handler = find_handler(common, name);
  if (handler == nullptr)
    return error_reply(std::move(reply), "unknown command '" + excerpt(name) + "'");

  std::optional<HandlerResult> result;
  try {
    result.emplace((*handler)(command));
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    log.error("{} failed\n{}", name, text);
    return error_reply(std::move(reply), text);
  }
  if (result->deferred())
    return DEFERRED;
  Json& record = result->record();
  if (record.is_object()) {
    auto& from = record.get_ref<Json::object_t&>();
    members.reserve(members.size() + from.size());
    for (auto& [key, value] : from) {
      if (const auto it = members.find(key); it != members.end())
        it->second = std::move(value);
      else
        members.Container::emplace_back(key, std::move(value));
    }
    // Emptied now: the moved-from members would otherwise be taken apart one by one.
    from.clear();
  }
  return reply;
}

}  // namespace ov
