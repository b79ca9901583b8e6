// The serve loop and the caller check.
#include "runtime/serve.h"

#include <system_error>

#include "base/clock.h"
#include "base/text.h"
#include "platform/places.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "runtime/dispatch.h"
#include "runtime/hooks.h"
#include "runtime/patch.h"
#include "runtime/protocol.h"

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

void publish_hooks(Host& host, const HandlerTable& table, const SendFn& send,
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
  SEND = send;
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

// Whether a failed write ends the loop (while serving) or is only logged (while shutting down,
// when the port is usually gone and the instrument must still be released).
struct PortState {
  bool shutting_down = false;
  bool gone = false;
};

// The host's send operation: straight to the channel while serving; during the shutdown a
// closed port only silences what is left to send.
SendFn port_send(Channel& channel, PortState& port, spdlog::logger& log) {
  return [&channel, &port, &log](const Json& record) {
    if (port.shutting_down && port.gone)
      return;
    try {
      channel.send(record);
    } catch (const std::system_error& e) {
      if (!port.shutting_down)
        throw;
      port.gone = true;
      log.info("the port is closed ({}); nothing more is sent", e.what());
    }
  };
}

void shut_down(Host& host, const std::string& host_name, spdlog::logger& log, PortState& port) {
  port.shutting_down = true;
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
    try {
      channel->send(refusal);
    } catch (const std::system_error& e) {
      log->error("the refusal could not be sent: {}", e.what());
    }
    return 2;
  }

  PortState port;
  const SendFn send = port_send(*channel, port, *log);
  host.bind(send);
  log->info("{} {} started (pid {}) for {}", host_name, host_version, current_process_id(),
            caller_origin(args));
  const HandlerTable table = host.handlers();
  publish_hooks(host, table, send, options);
  const std::string package =
      options.package_version ? options.package_version() : tessaline_version();
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();

  try {
    // The idle tick comes once per poll interval, whether messages arrive or not: a steady
    // stream of them must not hold up button polls, timeouts and the idle release.
    double last_tick = clock.monotonic();
    for (;;) {
      // A stop signal ends the loop as the end of the stream does.
      if (const int signal = stop_requested()) {
        log->info("stopping on signal {}", signal);
        break;
      }
      const double since_tick = clock.monotonic() - last_tick;
      if (since_tick >= options.poll_sec || !channel->wait(options.poll_sec - since_tick)) {
        host.idle_tick();
        last_tick = clock.monotonic();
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
    shut_down(host, host_name, *log, port);
    throw;
  }
  shut_down(host, host_name, *log, port);
  return 0;
}

}  // namespace ov
