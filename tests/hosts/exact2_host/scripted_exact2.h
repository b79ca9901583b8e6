// A scripted eXact 2 binding: records every call, and lets each test say what each blocking
// step announces to the host's events sink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "hosts/exact2_host/exact2_binding.h"

namespace ov::testing {

using Announce = std::function<void(Exact2HostEvents&)>;

// Three 31-value spectra, as the instrument reads a light grey.
inline Exact2Spectra grey_spectra(std::size_t values = 31) {
  // A size other than 31 gives spectra that disagree with the script's default wavelength_count,
  // while the three condition names stay the same.
  Exact2Spectra spectra;
  for (const char* condition : {"M0", "M1", "M2"})
    spectra.emplace_back(condition, std::vector<double>(values, 0.5));
  return spectra;
}

// One script is shared by pointer between the test, the SDK and the choreography. The fakes read
// its fields when they are called, so a change made after the host has opened takes effect at the
// next call.
struct Exact2Script {
  std::vector<std::string> calls;  // every step and SDK call, in order
  std::vector<double> checks;      // the clock at each data-ready check
  // Must be set before the first do_check_data_ready, which reads the time through it.
  const Clock* clock = nullptr;

  // Thrown after the path has been recorded, so a failed construction still adds its entry to
  // sdk_paths.
  std::optional<std::string> sdk_error;                         // the SDK constructor throws this
  std::vector<std::optional<std::filesystem::path>> sdk_paths;  // what each construction got
  // With the 10-wide steps of get_wavelength_value, indexes 0 to 30 cover 400 to 700.
  int wavelength_count = 31;
  std::vector<std::string> names = {"M0", "M1", "M2"};
  // Returned as it stands for any command given to execute, blanks and newline included, so
  // trimming is left to the caller.
  std::string version = "  2.03.1\n";

  // The default announcements report success, and they do so before the step returns. A test
  // replaces one to announce a failure, or nothing at all.
  Announce connect = [](Exact2HostEvents& e) { e.connected(true, "SN-42"); };
  Announce calibrate = [](Exact2HostEvents& e) { e.calibrated(true, ""); };
  Announce measure = [](Exact2HostEvents& e) { e.measured(true, {grey_spectra(), ""}); };
  Announce read_button = [](Exact2HostEvents& e) { e.measured(true, {grey_spectra(), ""}); };
  bool ready = false;                      // the key was pressed and a reading waits
  std::optional<std::string> check_error;  // do_check_data_ready throws this
  bool disconnect_fails = false;
};

class ScriptedSdk final : public EXact2SDK {
 public:
  explicit ScriptedSdk(std::shared_ptr<Exact2Script> s) : s_(std::move(s)) {}
  std::string get_interface_version() override { return "2.1"; }
  int get_wavelength_count() override { return s_->wavelength_count; }
  int get_wavelength_value(int index) override { return 400 + 10 * index; }
  std::vector<std::string> get_spectral_set_names() override { return s_->names; }
  std::string execute(const std::string& command) override {
    s_->calls.push_back("execute " + command);
    return s_->version;
  }

 private:
  std::shared_ptr<Exact2Script> s_;
};

// Holds the events sink by reference, so the sink must outlive it.
class ScriptedChoreography final : public Exact2Host {
 public:
  ScriptedChoreography(std::shared_ptr<Exact2Script> s, Exact2HostEvents& events)
      : s_(std::move(s)), events_(events) {}
  void do_connect() override { step("do_connect", s_->connect); }
  void do_calibrate() override { step("do_calibrate", s_->calibrate); }
  void do_measure() override { step("do_measure", s_->measure); }
  // The call and its time are recorded before anything can throw, so failing checks count too. A
  // check_error wins over ready, and ready stays set from check to check until the data is read.
  void do_check_data_ready() override {
    s_->calls.push_back("do_check_data_ready");
    s_->checks.push_back(s_->clock->monotonic());
    if (s_->check_error)
      throw std::runtime_error(*s_->check_error);
    if (s_->ready)
      events_.data_ready();
  }
  void do_read_button_data() override {
    // Cleared before the announcement, so the press is used up even if the announcement throws.
    s_->ready = false;
    step("do_read_button_data", s_->read_button);
  }
  void request_stop() override { s_->calls.push_back("request_stop"); }
  void do_disconnect() override {
    s_->calls.push_back("do_disconnect");
    if (s_->disconnect_fails)
      throw std::runtime_error("USB handle gone");
  }

 private:
  // The name goes into calls first, so whatever the announcement sets off is listed after the step
  // that caused it.
  void step(const char* name, const Announce& announce) {
    s_->calls.push_back(name);
    announce(events_);
  }
  std::shared_ptr<Exact2Script> s_;
  Exact2HostEvents& events_;
};

// Both factories capture the shared pointer by value, so the binding keeps the script alive on its
// own.
inline Exact2Binding scripted_exact2(std::shared_ptr<Exact2Script> s) {
  Exact2Binding binding;
  binding.make_sdk = [s](const std::optional<std::filesystem::path>& library) {
    s->sdk_paths.push_back(library);
    if (s->sdk_error)
      throw std::runtime_error(*s->sdk_error);
    return std::unique_ptr<EXact2SDK>(std::make_unique<ScriptedSdk>(s));
  };
  binding.make_choreography = [s](EXact2SDK& /*sdk*/, Exact2HostEvents& events,
                                  const std::string& connection) {
    s->calls.push_back("choreography " + connection);
    return std::unique_ptr<Exact2Host>(std::make_unique<ScriptedChoreography>(s, events));
  };
  return binding;
}

}  // namespace ov::testing
