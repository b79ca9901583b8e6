// A stand-in service on a test's bus: owns a well-known name and answers each method call on
// a thread of its own through `answer`, which returns the reply (nullptr: none) and notes the
// call. Link libdbus (pkg-config dbus-1).
#pragma once

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov::testing {

class BusService {
 public:
  using Answer = std::function<DBusMessage*(DBusMessage* call, BusService& service)>;

  // `owner_changes`: `answer` is also given the bus's NameOwnerChanged signals (its reply to
  // them is dropped), so that a service can notice a client that went away.
  BusService(const std::string& address, const char* name, Answer answer,
             bool owner_changes = false)
      : answer_(std::move(answer)) {
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address.c_str(), &error);
    if (bus_ == nullptr || !dbus_bus_register(bus_, &error) ||
        dbus_bus_request_name(bus_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      ADD_FAILURE() << "stand-in " << name << ": " << (error.message ? error.message : "no bus");
      dbus_error_free(&error);
      return;
    }
    if (owner_changes)
      dbus_bus_add_match(
          bus_, "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'", nullptr);
    thread_ = std::thread([this] { serve(); });
  }
  ~BusService() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  void note(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  void serve() {
    while (!stop_ && dbus_connection_read_write(bus_, 50)) {
      while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
        if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
          if (DBusMessage* dropped = answer_(message, *this))
            dbus_message_unref(dropped);
        } else if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
          if (DBusMessage* reply = answer_(message, *this)) {
            dbus_connection_send(bus_, reply, nullptr);
            dbus_connection_flush(bus_);
            dbus_message_unref(reply);
          }
        }
        dbus_message_unref(message);
      }
    }
  }

  Answer answer_;
  DBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace ov::testing
