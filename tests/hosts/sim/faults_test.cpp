// The fault plan: its setting, the seeded draws, and how a drawn fault reaches a simulator's
// look at the scene.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/sim/faults.h"
#include "hosts/sim/scene.h"

namespace ov::sim {
namespace {

TEST(SimFaults, SettingsAreReadOrRefusedWithTheReason) {
  const auto settings = parse_fault_settings("42:0.25:1.5");
  EXPECT_EQ(settings.seed, 42u);
  EXPECT_EQ(settings.rate, 0.25);
  EXPECT_EQ(settings.timeout_sec, 1.5);
  EXPECT_EQ(parse_fault_settings("7:1").timeout_sec, 1.0);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"42", "must be seed:rate"},     {"1:2:3:4", "must be seed:rate"},
      {"x:0.1", "the seed must be"},   {"-1:0.1", "the seed must be"},
      {"1.5:0.1", "the seed must be"}, {"1:1.5", "the rate must lie"},
      {"1:nan", "the rate must be"},   {"1:0.1:-2", "timeout_sec must lie"},
      {"1:0.1s", "the rate must be"},
  };
  for (const auto& [text, reason] : bad) {
    SCOPED_TRACE(text);
    try {
      parse_fault_settings(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

std::vector<Fault> draws(FaultPlan& plan, const std::string& call, int n) {
  std::vector<Fault> out;
  for (int i = 0; i < n; ++i)
    out.push_back(plan.draw("i1pro", call, {Fault::lost, Fault::timeout, Fault::garbage}));
  return out;
}

TEST(SimFaults, TheSameSeedDrawsTheSameFaultsPerCall) {
  FaultPlan a({5, 0.3, 0}), b({5, 0.3, 0}), other({6, 0.3, 0});
  // Calls of other names in between do not move a call's own sequence.
  const auto first = draws(a, "trigger", 200);
  draws(b, "button_status", 50);
  EXPECT_EQ(draws(b, "trigger", 200), first);
  EXPECT_NE(draws(other, "trigger", 200), first);
  int faults = 0;
  std::set<Fault> kinds;
  for (const Fault f : first) {
    faults += f != Fault::none;
    kinds.insert(f);
  }
  EXPECT_GT(faults, 30);  // about 60 of 200
  EXPECT_LT(faults, 100);
  EXPECT_EQ(kinds, (std::set<Fault>{Fault::none, Fault::lost, Fault::timeout, Fault::garbage}));

  FaultPlan never({5, 0, 0}), always({5, 1, 0});
  for (const Fault f : draws(never, "trigger", 100))
    EXPECT_EQ(f, Fault::none);
  for (const Fault f : draws(always, "trigger", 100))
    EXPECT_NE(f, Fault::none);
}

TEST(SimFaults, ADrawnLossShowsTheInstrumentUnpluggedThenBack) {
  auto plan = std::make_shared<FaultPlan>(FaultSettings{3, 1, 0});
  plan->not_connected_as("i1pro", {5, "Device not connected"});
  Scene scene;
  scene.faults = plan;
  scene.instruments["i1pro"].failures["calibrate"] = {7, "scripted"};
  auto entry = scene.instrument("i1pro");
  ASSERT_TRUE(entry.connected);
  // A failure the scene scripts wins; every other call draws one.
  EXPECT_EQ(entry.failure("calibrate")->text, "scripted");
  bool lost = false;
  for (int i = 0; i < 50 && !lost; ++i) {
    const auto failure = entry.failure("trigger");
    ASSERT_TRUE(failure);
    if (failure->code == FAULT_TIMEOUT_CODE) {
      EXPECT_EQ(failure->text, FAULT_TIMEOUT_TEXT);
      continue;
    }
    EXPECT_EQ(failure->code, 5);
    EXPECT_EQ(failure->text, "Device not connected");
    lost = !scene.instrument("i1pro").connected;
  }
  ASSERT_TRUE(lost) << "no loss in 50 draws";
  // Out for at most 2 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!scene.instrument("i1pro").connected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(scene.instrument("i1pro").connected);
  // Without a plan nothing is injected.
  Scene plain;
  EXPECT_FALSE(plain.instrument("i1pro").failure("trigger"));
}

}  // namespace
}  // namespace ov::sim
