// The serve loop and the caller check.
#include "runtime/serve.h"

#include "platform/places.h"
#include "platform/system.h"
#include "runtime/dispatch.h"
#include "runtime/hooks.h"
#include "runtime/patch.h"
#include "runtime/protocol.h"
#include "base/text.h"

namespace ov {

namespace {

std::vector<std::string> allowed_origins() {
  return split_list(env_setting(ORIGINS_ENV).value_or(""), ',');
}

std::string caller_argument(const HostArgs& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind(ORIGIN_PREFIX, 0) == 0)
      return args[i];
  }
  return "";
}

void publish_hooks(Host& host, const HandlerTable& table, Channel& channel,
                   const ServeOptions& options) {
  HandlerTable published;
  if (options.published_handlers) {
    for (const std::string& name : *options.published_handlers) {
      if (const auto it = table.find(name); it != table.end())
        published.emplace(*it);
    }
  } else {
    published = table;
  }
  const auto measure = published.find("measure");
  MEASURE = measure == published.end() ? Handler() : measure->second;
  SEND = [&channel](const Json& record) { channel.send(record); };
  HOST_HANDLERS = std::move(published);
  CALIBRATED =
      options.publish_calibrated
          ? CalibratedFn([&host](const std::string& type) { return host.calibrated_for(type); })
          : CalibratedFn();
}

// Adds the package number to ping and hello replies unless the handler set it.
void add_package_number(Json& reply, const Json& command, const std::string& package) {
  if (package.empty() || !command.is_object())
    return;
  const std::string name = command_name(command);
  if (name != "ping" && name != "hello")
    return;
  if (!reply.contains("tessaline_version"))
    reply["tessaline_version"] = package;
}

void shut_down(Host& host, const std::string& host_name, spdlog::logger& log) {
  close_patch_window();
  try {
    host.close(Json::object());
  } catch (...) {
    // The instrument is released by the process ending anyway.
  }
  log.info("{} exiting", host_name);
  // The channel the hooks send through ends with the loop.
  MEASURE = nullptr;
  SEND = nullptr;
  HOST_HANDLERS.clear();
  CALIBRATED = nullptr;
}

}  // namespace

std::string caller_origin(const HostArgs& args) {
  std::string caller = caller_argument(args);
  return caller.empty() ? std::string(STDIO_ORIGIN) : caller;
}

bool caller_allowed(spdlog::logger& log, const HostArgs& args) {
  const std::vector<std::string> items = allowed_origins();
  const std::string caller = caller_argument(args);
  for (const std::string& item : items) {
    if (item == "*")
      return true;
  }
  for (const std::string& item : items) {
    if (!caller.empty() && item == caller)
      return true;
  }
  log.error("caller '{}' not in the registered origins {} - refusing", caller, quoted_list(items));
  return false;
}

int serve(Host& host, const std::string& host_name, const std::string& host_version,
          const Logger& log, const HostArgs& args, const ServeOptions& options) {
  // The channel comes first, so that nothing printed from here on reaches the messages.
  std::unique_ptr<Channel> channel =
      options.make_channel ? options.make_channel() : std::make_unique<Channel>();
  configure_logging();

  if (!caller_allowed(*log, args)) {
    Json refusal = Json::object();
    refusal["ok"] = false;
    refusal["error"] = REFUSAL_ERROR;
    channel->send(refusal);
    return 2;
  }

  host.bind([&channel](const Json& record) { channel->send(record); });
  log->info("{} {} started (pid {}) for {}", host_name, host_version, current_process_id(),
            caller_origin(args));
  const HandlerTable table = host.handlers();
  publish_hooks(host, table, *channel, options);
  const std::string package =
      options.package_version ? options.package_version() : tessaline_version();

  try {
    for (;;) {
      if (!channel->wait(options.poll_sec)) {
        host.idle_tick();
        continue;
      }
      const std::optional<Json> message = channel->read();
      if (!message)
        break;
      HandlerResult result = dispatch(table, *message, *log, options.common_handlers);
      if (result.deferred()) {
        if (options.deferred_replies)
          continue;
        Json reply = Json::object();
        reply["ok"] = false;
        reply["cmd"] = command_name(*message);
        if (message->is_object() && message->contains("id"))
          reply["id"] = (*message)["id"];
        reply["error"] = "InternalError: this host answers every command at once";
        channel->send(reply);
        continue;
      }
      add_package_number(result.record(), *message, package);
      channel->send(result.record());
    }
  } catch (...) {
    shut_down(host, host_name, *log);
    throw;
  }
  shut_down(host, host_name, *log);
  return 0;
}

}  // namespace ov
