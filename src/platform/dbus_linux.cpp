// The D-Bus client library, loaded on first use.
#include "platform/dbus_linux.h"

#include <filesystem>
#include <memory>

#include "platform/system.h"

namespace ov {

namespace {

// The bus's error as an exception; frees it.
DbusError error_of(const DbusFunctions& d, DBusError& error, const std::string& fallback) {
  const bool set = d.dbus_error_is_set(&error) != 0;
  DbusError out(set && error.name ? error.name : "",
                set && error.message ? error.message : fallback);
  d.dbus_error_free(&error);
  return out;
}

}  // namespace

const DbusFunctions& dbus_functions() {
  static const auto* functions = new DbusFunctions();
  return *functions;
}

std::string session_bus_address() {
  if (auto address = env_setting("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
    return *address;
  if (auto runtime = env_setting("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::error_code error;
    const auto socket = std::filesystem::path(*runtime) / "bus";
    if (std::filesystem::exists(socket, error))
      return "unix:path=" + socket.string();
  }
  return {};
}

std::string system_bus_address() {
  if (auto address = env_setting("DBUS_SYSTEM_BUS_ADDRESS"); address && !address->empty())
    return *address;
  std::error_code error;
  if (std::filesystem::exists("/run/dbus/system_bus_socket", error))
    return "unix:path=/run/dbus/system_bus_socket";
  return {};
}

DbusConnection::DbusConnection(const std::string& address) : d_(dbus_functions()) {
  DBusError error;
  d_.dbus_error_init(&error);
  bus_ = d_.dbus_connection_open_private(address.c_str(), &error);
  if (bus_ != nullptr && !d_.dbus_bus_register(bus_, &error)) {
    d_.dbus_connection_close(bus_);
    d_.dbus_connection_unref(bus_);
    bus_ = nullptr;
  }
  if (bus_ == nullptr)
    throw error_of(d_, error, "the bus " + address + " cannot be reached");
  d_.dbus_error_free(&error);
}

DbusConnection::~DbusConnection() {
  d_.dbus_connection_close(bus_);
  d_.dbus_connection_unref(bus_);
}

std::string DbusConnection::call(const std::string& service, const std::string& path,
                                 const std::string& interface, const std::string& method,
                                 const std::vector<DbusArg>& args, int timeout_ms) {
  const std::vector<std::string> texts =
      call_texts(service, path, interface, method, args, timeout_ms);
  return texts.empty() ? "" : texts.front();
}

std::vector<std::string> DbusConnection::call_texts(
    const std::string& service, const std::string& path, const std::string& interface,
    const std::string& method, const std::vector<DbusArg>& args, int timeout_ms) {
  const auto unref = [this](DBusMessage* m) { d_.dbus_message_unref(m); };
  std::unique_ptr<DBusMessage, decltype(unref)> message(
      d_.dbus_message_new_method_call(service.c_str(), path.c_str(), interface.c_str(),
                                      method.c_str()),
      unref);
  if (!message)
    throw DbusError("", "no memory for a D-Bus call");
  DBusMessageIter iter;
  d_.dbus_message_iter_init_append(message.get(), &iter);
  bool appended = true;
  for (const DbusArg& arg : args) {
    if (arg.type == DBUS_TYPE_UNIX_FD) {
      appended = appended && d_.dbus_message_iter_append_basic(&iter, arg.type, &arg.fd);
      continue;
    }
    if (arg.type != DBUS_TYPE_ARRAY) {
      const char* text = arg.text.c_str();
      appended = appended && d_.dbus_message_iter_append_basic(&iter, arg.type, &text);
      continue;
    }
    DBusMessageIter dict;
    appended =
        appended && d_.dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{ss}", &dict);
    for (const auto& [key, value] : arg.dict) {
      DBusMessageIter entry;
      const char* k = key.c_str();
      const char* v = value.c_str();
      appended =
          appended &&
          d_.dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
          d_.dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k) &&
          d_.dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &v) &&
          d_.dbus_message_iter_close_container(&dict, &entry);
    }
    appended = appended && d_.dbus_message_iter_close_container(&iter, &dict);
  }
  if (!appended)
    throw DbusError("", "no memory for a D-Bus call");
  DBusError error;
  d_.dbus_error_init(&error);
  std::unique_ptr<DBusMessage, decltype(unref)> reply(
      d_.dbus_connection_send_with_reply_and_block(bus_, message.get(), timeout_ms, &error), unref);
  if (!reply)
    throw error_of(d_, error, method + " got no answer");
  d_.dbus_error_free(&error);
  std::vector<std::string> texts;
  DBusMessageIter out;
  if (!d_.dbus_message_iter_init(reply.get(), &out))
    return texts;
  const auto text = [&](DBusMessageIter& at) {
    const int type = d_.dbus_message_iter_get_arg_type(&at);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH)
      return false;
    const char* value = nullptr;
    d_.dbus_message_iter_get_basic(&at, &value);
    texts.emplace_back(value ? value : "");
    return true;
  };
  DBusMessageIter inside;
  if (d_.dbus_message_iter_get_arg_type(&out) == DBUS_TYPE_VARIANT) {
    d_.dbus_message_iter_recurse(&out, &inside);
    out = inside;
  }
  if (d_.dbus_message_iter_get_arg_type(&out) == DBUS_TYPE_ARRAY) {
    d_.dbus_message_iter_recurse(&out, &inside);
    while (text(inside) && d_.dbus_message_iter_next(&inside)) {
    }
    return texts;
  }
  text(out);
  return texts;
}

}  // namespace ov
