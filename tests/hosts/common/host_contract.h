// The contract every instrument host keeps, as a typed test suite run against each host on
// its simulated instrument. A host's test folder instantiates it with a description of the
// host:
//
//   struct MyContract {
//     static constexpr const char* HOST = "ov-my-host";   // link name, also the logger
//     static constexpr const char* VERSION = "1.0.0";
//     static constexpr const char* INSTRUMENT = "my";     // the host's entry in the scene
//     static constexpr const char* TYPE = "emission";     // a type it calibrates and measures
//     static constexpr double POLL_SEC = 0.05;            // what its entry serves with
//     static constexpr double IDLE_SEC = IDLE_CLOSE_SEC;
//     // The instrument's scene entry in which it calibrates and measures TYPE.
//     static Json ready();
//     // The host on its simulator; `sdk_loads` counts the SDK bindings it makes.
//     static std::unique_ptr<Host> make(std::shared_ptr<sim::SceneSource> scene,
//                                       testing::FakeClock& clock, int& sdk_loads);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, HostContract, MyContract);
//
// An instrument that differs from a spectrophotometer says so with these members, each true
// when left out:
//     static constexpr bool BUTTON = false;      // no measuring key: no button waits
//     static constexpr bool CALIBRATES = false;  // no calibrate command
//     static constexpr bool STAYS_CLOSED = false;  // measure reopens a released instrument,
//                                                  // and the idle release sends no event
//     static constexpr bool HELLO_DEVICES = false; // hello lists no devices
//     static constexpr bool CLOSE_ANSWERS_WAIT = false;  // close drops a pending measure
//                                                       // without a late reply
//     static constexpr bool MEASURES_NOW = false;  // every measure waits for a press of the
//                                                  // key: the suite presses it (scene `key`)
//     static constexpr bool ANNOUNCES_UNPLUG = false;  // the instrument tells of its unplug
//                                                      // itself: the next tick closes the host
//                                                      // with a closed event, and a pending
//                                                      // measure is answered "lost the
//                                                      // instrument: ..."
// and a measure wait that runs out ends with TIMED_OUT (WAIT_TIMED_OUT when left out); a
// host that reads its key less often than every tick names that interval as KEY_POLL_SEC.
// An instrument whose SDK reports on a thread of its own (the key press, the instrument gone)
// says how a key wait ends when the instrument is found gone, and gets real time for the
// SDK's thread to speak between idle ticks:
//     static constexpr const char* KEY_LOST = "SdkError: the emission measurement did not";
// and with these, when its hello or its measure differ:
//     static constexpr const char* HELLO_LIST = "ports";  // the list hello gives ("devices"
//                                                         // when left out; nullptr: none)
//     static constexpr bool ALWAYS_DEFERRED = true;  // measure always waits for the instrument
//                                                    // and answers later
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "hosts/common/armed_wait.h"
#include "hosts/common/identity_host.h"
#include "hosts/common/idle_release.h"
#include "hosts/sim/scene.h"
#include "support/fake_clock.h"
#include "support/host_harness.h"

namespace ov::testing {

template <typename T>
constexpr bool has_button() {
  if constexpr (requires { T::BUTTON; })
    return T::BUTTON;
  return true;
}
template <typename T>
constexpr bool calibrates() {
  if constexpr (requires { T::CALIBRATES; })
    return T::CALIBRATES;
  return true;
}
template <typename T>
constexpr bool stays_closed() {
  if constexpr (requires { T::STAYS_CLOSED; })
    return T::STAYS_CLOSED;
  return true;
}

// The start of the failure a key wait ends with when the instrument is found gone.
template <typename T>
std::string key_lost() {
  if constexpr (requires { T::KEY_LOST; })
    return T::KEY_LOST;
  return "button poll failed: ";
}

template <typename T>
constexpr bool hello_devices() {
  if constexpr (requires { T::HELLO_DEVICES; })
    return T::HELLO_DEVICES;
  return true;
}
template <typename T>
constexpr bool close_answers_wait() {
  if constexpr (requires { T::CLOSE_ANSWERS_WAIT; })
    return T::CLOSE_ANSWERS_WAIT;
  return true;
}
template <typename T>
constexpr bool measures_now() {
  if constexpr (requires { T::MEASURES_NOW; })
    return T::MEASURES_NOW;
  return true;
}
template <typename T>
constexpr bool announces_unplug() {
  if constexpr (requires { T::ANNOUNCES_UNPLUG; })
    return T::ANNOUNCES_UNPLUG;
  return false;
}
template <typename T>
constexpr double key_poll_sec() {
  if constexpr (requires { T::KEY_POLL_SEC; })
    return T::KEY_POLL_SEC;
  return T::POLL_SEC;
}
template <typename T>
constexpr const char* timed_out_text() {
  if constexpr (requires { T::TIMED_OUT; })
    return T::TIMED_OUT;
  return WAIT_TIMED_OUT;
}

// The list hello gives: HELLO_LIST, else "devices" unless HELLO_DEVICES says there is none.
template <typename T>
constexpr const char* hello_list() {
  if constexpr (requires { T::HELLO_LIST; })
    return T::HELLO_LIST;
  return hello_devices<T>() ? "devices" : nullptr;
}
template <typename T>
constexpr bool always_deferred() {
  if constexpr (requires { T::ALWAYS_DEFERRED; })
    return T::ALWAYS_DEFERRED;
  return false;
}

template <typename T>
class HostContract : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("ov-contract-") + T::INSTRUMENT + "-" + test->name() + ".json");
    instrument(T::ready());
    scene_ = std::make_shared<sim::SceneSource>(path_);
    make_host();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  void make_host() {
    sdk_loads = 0;
    harness.attach(T::make(scene_, clock, sdk_loads));
  }
  // Replaces the instrument's entry in the scene in one step.
  void instrument(const Json& state) {
    const auto tmp = path_.string() + ".tmp";
    std::ofstream(tmp) << Json({{"instruments", {{T::INSTRUMENT, state}}}}).dump();
    std::filesystem::rename(tmp, path_);
  }
  void plug(bool connected) {
    Json state = T::ready();
    state["connected"] = connected;
    instrument(state);
    plugged_ = connected;
  }
  // The reply to a measure of T::TYPE: at once, or (an instrument that measures on a press)
  // the late reply after the suite pressed the key.
  Json measure() {
    const Json command = {{"cmd", "measure"}, {"type", T::TYPE}, {"id", "now"}};
    auto reply = harness.run(command);
    if (measures_now<T>() || !reply.is_null())
      return reply;
    const auto late = [this]() -> std::optional<Json> {
      for (auto it = harness.sent.begin(); it != harness.sent.end(); ++it) {
        if (it->contains("id") && (*it)["id"] == "now") {
          Json found = *it;
          harness.sent.erase(it);
          return found;
        }
      }
      return std::nullopt;
    };
    harness.tick();
    Json state = T::ready();
    state["connected"] = plugged_;
    state["key"] = true;
    instrument(state);
    auto found = late();
    for (int i = 0; i < 400 && !found; ++i) {
      harness.tick();
      found = late();
    }
    state["key"] = false;
    instrument(state);
    harness.tick();
    EXPECT_TRUE(found.has_value()) << "no late reply to a pressed measure";
    return found.value_or(Json());
  }
  Json measure_ok() {
    auto reply = measure();
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply;
  }
  std::string measure_error() {
    auto reply = measure();
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
    return reply.value("error", "");
  }
  void open_and_calibrate() {
    harness.ok({{"cmd", "open"}});
    if (calibrates<T>())
      harness.ok({{"cmd", "calibrate"}, {"type", T::TYPE}});
  }
  Json button_measure(const Json& id, double timeout = 5) {
    return harness.run({{"cmd", "measure"},
                        {"type", T::TYPE},
                        {"trigger", "button"},
                        {"timeout", timeout},
                        {"id", id}});
  }
  static std::string no_device() { return "SdkError: no device open - send open first"; }
  // One idle tick; for an SDK that speaks from its own thread, ticks until something was sent
  // (within a deadline generous for a loaded machine).
  void tick_until_sent() {
    harness.tick(key_poll_sec<T>());
    if constexpr (requires { T::KEY_LOST; }) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (harness.sent.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        harness.tick();
      }
    }
  }

  FakeClock clock;
  HostHarness harness{clock, T::HOST, T::POLL_SEC};
  int sdk_loads = 0;

 private:
  std::filesystem::path path_;
  std::shared_ptr<sim::SceneSource> scene_;
  bool plugged_ = true;
};

TYPED_TEST_SUITE_P(HostContract);

TYPED_TEST_P(HostContract, PingAnswersWithoutAnSdk) {
  const auto reply = this->harness.ok({{"cmd", "ping"}, {"id", 7}});
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["host"], TypeParam::HOST);
  EXPECT_EQ(reply["version"], TypeParam::VERSION);
  EXPECT_EQ(this->sdk_loads, 0);
}

TYPED_TEST_P(HostContract, HelloNamesTheHostItsRuntimeAndItsSdk) {
  const auto reply = this->harness.ok({{"cmd", "hello"}});
  EXPECT_EQ(reply["host"], TypeParam::HOST);
  EXPECT_EQ(reply["version"], TypeParam::VERSION);
  EXPECT_EQ(reply[RUNTIME_KEY], runtime_version());
  EXPECT_TRUE(reply.contains("sdk"));
  if (hello_list<TypeParam>() != nullptr) {
    EXPECT_TRUE(reply[hello_list<TypeParam>()].is_array());
  }
  EXPECT_GT(this->sdk_loads, 0);
}

TYPED_TEST_P(HostContract, AButtonWaitEndsWithItsFixedText) {
  if (!has_button<TypeParam>())
    GTEST_SKIP() << "the instrument has no measuring key";
  struct Case {
    const char* how;
    const char* text;
  };
  for (const auto& c : {Case{"cancel", WAIT_CANCELLED}, Case{"close", WAIT_DEVICE_CLOSED},
                        Case{"timeout", timed_out_text<TypeParam>()}}) {
    this->make_host();
    this->open_and_calibrate();
    EXPECT_EQ(this->button_measure(c.how), Json()) << c.how;  // deferred
    const std::string how = c.how;
    if (how == "cancel") {
      EXPECT_EQ(this->harness.ok({{"cmd", "cancel"}})["cancelled"], true);
    } else if (how == "close") {
      this->harness.ok({{"cmd", "close"}});
    } else {
      this->harness.tick(4.9);
      EXPECT_TRUE(this->harness.sent.empty());
      this->harness.tick(0.2);
    }
    if (how == "close" && !close_answers_wait<TypeParam>()) {
      this->harness.tick(10);
      EXPECT_TRUE(this->harness.sent.empty()) << "a late reply after close";
      continue;
    }
    ASSERT_EQ(this->harness.sent.size(), 1u) << how;
    EXPECT_EQ(this->harness.sent[0],
              Json({{"ok", false}, {"error", c.text}, {"cmd", "measure"}, {"id", how}}));
  }
}

TYPED_TEST_P(HostContract, IdleReleaseClosesTheInstrumentAndSaysSo) {
  const Json closed = {{"event", "closed"},
                       {"reason", fmt::format("idle {:.0f} s", TypeParam::IDLE_SEC)}};
  this->open_and_calibrate();
  if (has_button<TypeParam>())
    this->harness.ok({{"cmd", "listen"}, {"type", TypeParam::TYPE}});  // a live key is no activity
  this->harness.tick(TypeParam::IDLE_SEC - 1);
  this->harness.ok({{"cmd", "ping"}});
  this->harness.tick(0.5);
  EXPECT_TRUE(this->harness.sent.empty());
  this->harness.tick(1);
  if (stays_closed<TypeParam>()) {
    EXPECT_EQ(this->harness.sent, std::vector<Json>{closed});
    EXPECT_EQ(this->harness.error({{"cmd", "measure"}, {"type", TypeParam::TYPE}}),
              this->no_device());
  } else {
    // Released silently; the next measure opens the instrument again on a fresh binding.
    EXPECT_TRUE(this->harness.sent.empty());
    const int loads = this->sdk_loads;
    this->measure_ok();
    EXPECT_EQ(this->sdk_loads, loads + 1);
  }
  if (!has_button<TypeParam>())
    return;

  // A pending measure wait holds the release off until it ends.
  this->make_host();
  this->open_and_calibrate();
  this->button_measure(1, TypeParam::IDLE_SEC + 300);
  this->harness.tick(TypeParam::IDLE_SEC + 100);
  EXPECT_TRUE(this->harness.sent.empty());
  this->harness.tick(201);
  ASSERT_EQ(this->harness.sent.size(), 2u);
  EXPECT_EQ(this->harness.sent[0]["error"], timed_out_text<TypeParam>());
  EXPECT_EQ(this->harness.sent[1], closed);
}

// Unplugged, the instrument loses its session. Whichever call finds it gone closes the
// host's side, so that after the replug the operator's next open starts a fresh session
// instead of reusing a dead handle and calibrations the instrument no longer has.
TYPED_TEST_P(HostContract, AnUnplugFoundAnywhereClosesTheHost) {
  for (const std::string found_by : {"command", "key", "key during a measure wait"}) {
    if (found_by != "command" && !has_button<TypeParam>())
      continue;
    this->make_host();
    this->open_and_calibrate();
    if (found_by == "key")
      this->harness.ok({{"cmd", "listen"}, {"type", TypeParam::TYPE}});
    if (found_by == "key during a measure wait")
      this->button_measure(9);
    this->harness.tick();
    this->plug(false);
    if (announces_unplug<TypeParam>()) {
      // The instrument says so on the next tick: closed, with a word to a waiting measure.
      if (found_by == "command") {
        EXPECT_NE(this->measure_error(), this->no_device());
      } else {
        this->harness.tick();
      }
      const auto& sent = this->harness.sent;
      ASSERT_FALSE(sent.empty()) << found_by;
      EXPECT_EQ(sent.back().value("event", ""), "closed") << found_by;
      if (found_by == "key during a measure wait") {
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(
            sent[0]["error"].template get<std::string>().starts_with("lost the instrument: "))
            << sent[0];
      }
      EXPECT_EQ(this->harness.error({{"cmd", "measure"}, {"type", TypeParam::TYPE}}),
                this->no_device());
    } else if (found_by == "command") {
      EXPECT_NE(this->measure_error(), this->no_device());
      // Closed: the next measure finds no device, or (a host that reopens on demand) fails to
      // open it afresh.
      const auto again = this->measure_error();
      if (stays_closed<TypeParam>()) {
        EXPECT_EQ(again, this->no_device());
      }
    } else {
      this->tick_until_sent();
      ASSERT_EQ(this->harness.sent.size(), 1u) << found_by;
      EXPECT_EQ(this->harness.sent[0]["ok"], false);
      EXPECT_TRUE(this->harness.sent[0]["error"].template get<std::string>().starts_with(
          key_lost<TypeParam>()))
          << this->harness.sent[0];
    }
    if (calibrates<TypeParam>()) {
      EXPECT_EQ(this->harness.host().calibrated_for(TypeParam::TYPE), false) << found_by;
    }

    this->plug(true);
    const auto open = this->harness.ok({{"cmd", "open"}});
    EXPECT_FALSE(open.contains("already_open")) << found_by;
    if (calibrates<TypeParam>()) {
      EXPECT_NE(
          this->harness.error({{"cmd", "measure"}, {"type", TypeParam::TYPE}}).find("calibrat"),
          std::string::npos);
      this->harness.ok({{"cmd", "calibrate"}, {"type", TypeParam::TYPE}});
    }
    if (always_deferred<TypeParam>()) {
      EXPECT_EQ(this->harness.run({{"cmd", "measure"}, {"type", TypeParam::TYPE}}), Json())
          << found_by;
    } else {
      EXPECT_EQ(this->measure_ok()["type"], TypeParam::TYPE) << found_by;
    }
    this->harness.close();
  }
}

REGISTER_TYPED_TEST_SUITE_P(HostContract, PingAnswersWithoutAnSdk,
                            HelloNamesTheHostItsRuntimeAndItsSdk, AButtonWaitEndsWithItsFixedText,
                            IdleReleaseClosesTheInstrumentAndSaysSo,
                            AnUnplugFoundAnywhereClosesTheHost);

}  // namespace ov::testing
