// Drives a host as the serve loop does, without a channel: binds it to a list of what it
// sends, dispatches commands through its table and the common one, and runs idle ticks on a
// fake clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "hosts/common/common_commands.h"
#include "runtime/dispatch.h"
#include "runtime/host.h"
#include "support/fake_clock.h"

namespace ov::testing {

class HostHarness {
 public:
  // `logger` is the host's logger name; `poll_sec` the poll interval its entry serves with.
  HostHarness(FakeClock& clock, const std::string& logger, double poll_sec)
      : clock_(clock), log_(get_logger(logger)), poll_sec_(poll_sec) {}

  // Binds `host` and takes its handler table, as serve does.
  void attach(std::unique_ptr<Host> host) {
    sent.clear();
    host_ = std::move(host);
    host_->bind([this](const Json& record) { sent.push_back(record); });
    table_ = host_->handlers();
  }
  Host& host() { return *host_; }
  const HandlerTable& table() const { return table_; }

  // The reply as the page sees it; null for a deferred command.
  Json run(const Json& command) {
    auto result = dispatch(table_, command, *log_, common_handlers());
    return result.deferred() ? Json() : result.record();
  }
  // run(), expecting success.
  Json ok(const Json& command) {
    auto reply = run(command);
    EXPECT_TRUE(reply.value("ok", false)) << command.dump() << " -> " << reply.dump();
    return reply;
  }
  // run(), expecting failure; the error text.
  std::string error(const Json& command) {
    auto reply = run(command);
    EXPECT_FALSE(reply.value("ok", true)) << command.dump() << " -> " << reply.dump();
    return reply.value("error", "");
  }
  // Moves the clock on (one poll interval unless told) and runs one idle tick.
  void tick(double advance = -1) {
    clock_.now += advance < 0 ? poll_sec_ : advance;
    host_->idle_tick();
  }
  // Closes the host as the serve loop does at the end.
  void close() { host_->close(Json::object()); }

  std::vector<Json> sent;  // events and late replies, in order

 private:
  FakeClock& clock_;
  Logger log_;
  double poll_sec_;
  std::unique_ptr<Host> host_;
  HandlerTable table_;
};

}  // namespace ov::testing
