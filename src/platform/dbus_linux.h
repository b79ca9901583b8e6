// The D-Bus client library on Linux, loaded on first use so that a host that never speaks to
// a bus never loads it: the buses' addresses, and a private connection that calls methods with
// string, object-path and string-dictionary arguments.
#pragma once

#include <dbus/dbus.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/shared_library.h"

namespace ov {

struct DbusFunctions {
  SharedLibrary lib{"libdbus-1.so.3"};
#define OV_DBUS(name) decltype(&::name) name = lib.function<decltype(::name)>(#name)
  OV_DBUS(dbus_error_init);
  OV_DBUS(dbus_error_free);
  OV_DBUS(dbus_error_is_set);
  OV_DBUS(dbus_connection_open_private);
  OV_DBUS(dbus_bus_register);
  OV_DBUS(dbus_connection_close);
  OV_DBUS(dbus_connection_unref);
  OV_DBUS(dbus_connection_send_with_reply_and_block);
  OV_DBUS(dbus_message_new_method_call);
  OV_DBUS(dbus_message_append_args);
  OV_DBUS(dbus_message_get_args);
  OV_DBUS(dbus_message_unref);
  OV_DBUS(dbus_message_iter_init);
  OV_DBUS(dbus_message_iter_init_append);
  OV_DBUS(dbus_message_iter_append_basic);
  OV_DBUS(dbus_message_iter_open_container);
  OV_DBUS(dbus_message_iter_close_container);
  OV_DBUS(dbus_message_iter_get_arg_type);
  OV_DBUS(dbus_message_iter_get_basic);
  OV_DBUS(dbus_message_iter_recurse);
  OV_DBUS(dbus_message_iter_next);
#undef OV_DBUS
};

// Loaded once and kept: libdbus is not made to be unloaded. Throws when the library or a
// function is missing.
const DbusFunctions& dbus_functions();

// The session bus: DBUS_SESSION_BUS_ADDRESS, else the per-user bus under XDG_RUNTIME_DIR; empty
// when neither is there. No bus is started.
std::string session_bus_address();
// The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket when it exists; empty
// otherwise.
std::string system_bus_address();

// A failed call: the bus's error name (org.freedesktop.DBus.Error.ServiceUnknown, a service's
// own) and its message.
class DbusError : public std::runtime_error {
 public:
  DbusError(std::string name, const std::string& message)
      : std::runtime_error(message), name(std::move(name)) {}
  std::string name;
};

// One argument of a call.
struct DbusArg {
  // DBUS_TYPE_STRING, DBUS_TYPE_OBJECT_PATH, DBUS_TYPE_ARRAY (an a{ss}) or DBUS_TYPE_UNIX_FD
  int type = DBUS_TYPE_STRING;
  std::string text;
  std::vector<std::pair<std::string, std::string>> dict;  // for an a{ss}
  int fd = -1;                                            // for a file descriptor

  static DbusArg string(std::string s) { return {DBUS_TYPE_STRING, std::move(s), {}}; }
  static DbusArg path(std::string p) { return {DBUS_TYPE_OBJECT_PATH, std::move(p), {}}; }
  static DbusArg strings(std::vector<std::pair<std::string, std::string>> d) {
    return {DBUS_TYPE_ARRAY, {}, std::move(d)};
  }
  // An open file passed to the service (which gets a duplicate); the caller keeps and closes it.
  static DbusArg file(int descriptor) { return {DBUS_TYPE_UNIX_FD, {}, {}, descriptor}; }
};

// A private connection to one bus, registered on it, closed when destroyed.
class DbusConnection {
 public:
  // Throws DbusError when the bus cannot be reached.
  explicit DbusConnection(const std::string& address);
  ~DbusConnection();
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;

  // Calls `method` of `interface` on object `path` of `service` and waits up to `timeout_ms`
  // for the answer. Returns the answer's first value when it is a string or an object path,
  // else "". Throws DbusError with the bus's or the service's error.
  std::string call(const std::string& service, const std::string& path,
                   const std::string& interface, const std::string& method,
                   const std::vector<DbusArg>& args, int timeout_ms);
  // The same, returning the texts of the answer's first value: a string or object path, or
  // each one of an array of them, a variant looked into (as org.freedesktop.DBus.Properties
  // Get answers).
  std::vector<std::string> call_texts(const std::string& service, const std::string& path,
                                      const std::string& interface, const std::string& method,
                                      const std::vector<DbusArg>& args, int timeout_ms);

 private:
  const DbusFunctions& d_;
  DBusConnection* bus_ = nullptr;
};

}  // namespace ov
