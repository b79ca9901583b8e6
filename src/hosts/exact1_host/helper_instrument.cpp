// The helper's instrument side: the simulated eXact and the missing vendor library.
#include "hosts/exact1_host/helper_instrument.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "hosts/sim/faults.h"
#include "hosts/sim/simulated_instrument.h"
#include "hosts/sim/spectra.h"
#include "runtime/framing.h"

namespace ov {

namespace {

const std::vector<std::string> CALLS = {"connect", "calibrate", "arm", "poll"};

// The members of the exact1 entry that only this simulator knows.
struct SimExact1Entry {
  bool calibrated = false;    // the instrument holds a valid calibration when connected
  double minutes_left = 480;  // a calibration's life, in minutes
  // How the helper misbehaves: "", "crash", "hang", "silent_connect", "twice" (answers every
  // request twice), "garbage" (answers with a frame that is not JSON) or "close_output"
  // (closes its output and stops reading, still running).
  std::string helper;
  std::string helper_on;  // the only operation the misbehaviour applies to; every one when empty
  std::string model = "eXact_Advanced";
};

SimExact1Entry read_entry(const Json& entry, const std::string& where) {
  SimExact1Entry own;
  own.calibrated = sim::flag_member(entry, "calibrated", own.calibrated, where);
  own.minutes_left = sim::number_member(entry, "minutes_left", own.minutes_left, where, 0, 1e6);
  own.helper = sim::text_member(entry, "helper", own.helper, where);
  static const std::vector<std::string> HELPER_MODES = {
      "", "crash", "hang", "silent_connect", "twice", "garbage", "close_output"};
  if (std::find(HELPER_MODES.begin(), HELPER_MODES.end(), own.helper) == HELPER_MODES.end()) {
    sim::bad_member(where + ".helper",
                    "must be \"crash\", \"hang\", \"silent_connect\", "
                    "\"twice\", \"garbage\" or \"close_output\"");
  }
  own.helper_on = sim::text_member(entry, "helper_on", own.helper_on, where);
  own.model = sim::text_member(entry, "model", own.model, where);
  const auto fail = entry.find("fail");
  if (fail != entry.end() && fail->is_object()) {
    for (const auto& [call, failure] : fail->items()) {
      if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) {
        sim::bad_member(
            where + ".fail." + call,
            fmt::format("the simulated eXact has no such call ({})", fmt::join(CALLS, ", ")));
      }
    }
  }
  return own;
}

[[noreturn]] void hang() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

double now_sec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SimulatedExact1 final : public HelperInstrument, private sim::SimulatedInstrument {
 public:
  SimulatedExact1()
      : SimulatedInstrument(sim::Simulation::from_environment(), SIM_EXACT1_NAME, read_entry) {}

  HelperAnswer before(const std::string& op) override {
    const auto sight = look();
    if (sight.problem)
      return HelperAnswer::normal;
    const auto own = read_entry(sight.entry.extra, where());
    if (!own.helper_on.empty() && own.helper_on != op)
      return HelperAnswer::normal;
    if (own.helper == "crash") {
      std::fprintf(stderr, "OVeXact: simulated crash during %s\n", op.c_str());
      std::fflush(stderr);
      std::_Exit(70);
    }
    if (own.helper == "hang" || (own.helper == "silent_connect" && op == "connect"))
      hang();
    if (faults())
      inject(op);
    if (own.helper == "twice")
      return HelperAnswer::twice;
    if (own.helper == "garbage")
      return HelperAnswer::garbage;
    if (own.helper == "close_output")
      return HelperAnswer::close_output;
    return HelperAnswer::normal;
  }

  Json connect() override {
    const auto sight = usable("connect", false);
    const auto own = read_entry(sight.entry.extra, where());
    connected_ = true;
    session_ = sight.lost;
    calibrated_at_.reset();
    if (own.calibrated)
      calibrated_at_ = now_sec();
    armed_ = false;
    return {{"SpectralSetNames", "M0;M1;M2;M3;"},
            {"ModelName", own.model},
            {"SerialNumber", sight.entry.serial.empty() ? "SIM-EXACT-0001" : sight.entry.serial},
            {"Firmware", "sim-2.0"},
            {"MeasurementArea", "2 mm"},
            {"CalibrationStandard", "XRGA"}};
  }

  bool calibrated() override { return minutes_left() > 0; }

  double minutes_left() override {
    const auto sight = usable("", true);
    if (!calibrated_at_)
      return 0;
    const auto own = read_entry(sight.entry.extra, where());
    return std::max(0.0, own.minutes_left - (now_sec() - *calibrated_at_) / 60.0);
  }

  void calibrate() override {
    const auto sight = usable("calibrate", true);
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * sight.entry.measure_sec));
    calibrated_at_ = now_sec();
  }

  void arm() override {
    const auto sight = usable("arm", true);
    armed_ = true;
    // A press already held does not count: the operator must press anew.
    key_down_ = sight.entry.key;
  }

  void disarm() override {
    usable("", true);
    armed_ = false;
  }

  bool armed() override {
    usable("", true);
    return armed_;
  }

  std::optional<ConditionSpectra> poll() override {
    const auto sight = usable("poll", true);
    const bool down = sight.entry.key;
    const bool pressed = down && !key_down_;
    key_down_ = down;
    if (!armed_ || !pressed)
      return std::nullopt;
    // One press, one reading; the instrument waits again only when armed again.
    armed_ = false;
    std::this_thread::sleep_for(std::chrono::duration<double>(sight.entry.measure_sec));
    ConditionSpectra spectra;
    for (const char* condition : {"M0", "M1", "M2", "M3"}) {
      const auto pipeline = sim::sample_reflectance(sight.scene.sample, condition);
      spectra.emplace_back(condition, Spectrum(pipeline.begin() + 2, pipeline.begin() + 33));
    }
    return spectra;
  }

  void close() override {
    connected_ = false;
    armed_ = false;
  }

 private:
  // The world for `call` (a call a scene may script a failure for, or empty): a usable scene,
  // the instrument plugged in and, when `open` is needed, in the session it was connected in.
  Sight usable(const std::string& call, bool open) {
    auto sight = look();
    if (sight.problem)
      throw HelperFailure(*sight.problem, false);
    if (open && !connected_)
      throw HelperFailure("the eXact is not connected - connect first", false);
    if (!sight.entry.connected) {
      if (!open)
        throw HelperFailure("no eXact found - is it plugged in and switched on?", false);
      throw HelperFailure("the eXact is no longer connected", true);
    }
    if (open && sight.lost != session_)
      throw HelperFailure("the eXact is no longer connected", true);
    if (!call.empty()) {
      if (const auto failure = sight.entry.failure(call))
        throw HelperFailure(failure->text, false);
    }
    return sight;
  }

  // An injected fault before the answer to `op`: garbage on the output (a frame that is no
  // JSON, or an answer nobody asked for), or the answer after the client's 5 s limit.
  void inject(const std::string& op) {
    const std::string call = "helper " + op;
    const auto fault = faults()->draw(name(), call, {sim::Fault::garbage, sim::Fault::timeout});
    if (fault == sim::Fault::timeout)
      std::this_thread::sleep_for(std::chrono::seconds(6));
    if (fault != sim::Fault::garbage)
      return;
    const std::string bytes = faults()->detail(name(), call) < 0.5 ? frame_bytes("\x01garbage{")
                                                                   : encode_frame({{"ok", true}});
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }

  bool connected_ = false;
  long session_ = 0;
  std::optional<double> calibrated_at_;
  bool armed_ = false;
  bool key_down_ = false;
};

class VendorExact1 final : public HelperInstrument {
 public:
  Json connect() override { missing(); }
  bool calibrated() override { missing(); }
  double minutes_left() override { missing(); }
  void calibrate() override { missing(); }
  void arm() override { missing(); }
  void disarm() override { missing(); }
  bool armed() override { missing(); }
  std::optional<ConditionSpectra> poll() override { missing(); }
  void close() override {}

 private:
  [[noreturn]] static void missing() {
    throw HelperFailure(
        "the eXact library (XDS4) is not available to this OVeXact - this build has no adapter "
        "for it; OV_SIMULATE=exact1 runs the simulated instrument",
        false);
  }
};

}  // namespace

std::unique_ptr<HelperInstrument> simulated_exact1() {
  return std::make_unique<SimulatedExact1>();
}

std::unique_ptr<HelperInstrument> vendor_exact1() {
  return std::make_unique<VendorExact1>();
}

}  // namespace ov
