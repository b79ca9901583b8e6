// The simulated eXact 2: connect, calibrate on the white reference, spot readings under M0-M2
// (and M3 with the polarising filter) from the scene's sample, and a key that latches each
// press until the reading is read.
#include "hosts/exact2_host/simulated_exact2.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "base/format.h"
#include "hosts/sim/spectra.h"

namespace ov {

namespace {

// Plays the instrument from a scene. Each step takes a fresh look at the scene, checks that the
// device is still there, and reports through the events sink, except the data-ready check, which
// throws its failures. The SDK and the choreography share only the simulation; connection, session
// and key state belong to the choreography. A press is latched by do_check_data_ready and used up
// by do_read_button_data.
constexpr const char* NOT_CONNECTED_TEXT = "eXact 2 not connected";
constexpr int FIRST_NM = 400;
constexpr int STEP_NM = 10;
// 31 values in steps of 10 from 400 reach 700 nm: index 30 gives 400 + 300.
constexpr int VALUES = 31;
// The calls a scene can script a failure for (its entry's "fail").
const std::vector<std::string> CALLS = {"do_connect", "do_calibrate", "do_measure",
                                        "do_check_data_ready", "do_read_button_data"};

std::vector<std::string> conditions(const SimExact2Entry& own) {
  std::vector<std::string> names = {"M0", "M1", "M2"};
  if (own.polarizer)
    names.emplace_back("M3");
  return names;
}

class SimulatedSdk final : public EXact2SDK, private sim::SimulatedInstrument {
 public:
  explicit SimulatedSdk(std::shared_ptr<sim::Simulation> simulation)
      : SimulatedInstrument(std::move(simulation), SIM_EXACT2_NAME, read_sim_exact2_entry,
                            sim::Failure{SIM_EXACT2_NOT_CONNECTED, NOT_CONNECTED_TEXT}) {}

  std::string get_interface_version() override { return "2.1 (simulated)"; }
  int get_wavelength_count() override { return VALUES; }
  int get_wavelength_value(int index) override {
    if (index < 0 || index >= VALUES)
      throw std::out_of_range("wavelength index out of range");
    return FIRST_NM + STEP_NM * index;
  }
  std::vector<std::string> get_spectral_set_names() override {
    const auto sight = look();
    // A scene that cannot be used gives no names instead of an error, so this call does not fail
    // an open.
    if (sight.problem)
      return {};
    return conditions(read_sim_exact2_entry(sight.entry.extra, where()));
  }
  std::string execute(const std::string& command) override {
    if (command == "Version Get")
      return " 1.04.02 (simulated)\n";
    throw std::runtime_error("unknown command " + command);
  }
};

class SimulatedChoreography final : public Exact2Host, private sim::SimulatedInstrument {
 public:
  SimulatedChoreography(std::shared_ptr<sim::Simulation> simulation, Exact2HostEvents& events)
      : SimulatedInstrument(std::move(simulation), SIM_EXACT2_NAME, read_sim_exact2_entry,
                            sim::Failure{SIM_EXACT2_NOT_CONNECTED, NOT_CONNECTED_TEXT}),
        events_(events) {}

  void do_connect() override {
    // Refusals are announced, not thrown, and the first that applies wins: a scene problem, an
    // absent device, then a scripted failure.
    const auto sight = look();
    if (sight.problem)
      return refuse_connect(*sight.problem, 0);
    if (!sight.entry.connected)
      return refuse_connect("no eXact 2 found on USB", SIM_EXACT2_NOT_CONNECTED);
    if (const auto failure = sight.entry.failure("do_connect"))
      return refuse_connect(failure->text, failure->code);
    connected_ = true;
    // Remembered so that present() can tell a later session apart: if lost was 0 here and is 1
    // later, the device counts as gone until the next connect, even when the scene shows it
    // connected.
    session_ = sight.lost;
    key_down_ = sight.entry.key;  // a key held at connect is no press
    pressed_ = false;
    events_.progress("connected");
    events_.connected(true, sight.entry.serial.empty() ? "SIM-EX2-0001" : sight.entry.serial);
  }

  void do_calibrate() override {
    const auto sight = look();
    if (const auto why = trouble(sight, "do_calibrate"))
      return events_.calibrated(false, *why);
    // The reason goes out through error() with its code, and calibrated() carries an empty text,
    // which makes the host fall back to that last error.
    if (sight.entry.head != "auto" && sight.entry.head != "tile") {
      events_.error("white reference not recognised", 0x0211);
      return events_.calibrated(false, "");
    }
    // Takes twice as long as a reading: 1 second when measure_sec is 0.5.
    clock().sleep(2 * sight.entry.measure_sec);
    events_.calibrated(true, "");
  }

  void do_measure() override {
    const auto sight = look();
    if (const auto why = trouble(sight, "do_measure"))
      return events_.measured(false, {{}, *why});
    // The look was taken before this sleep, so the reading shows the scene as it was when the step
    // began.
    clock().sleep(sight.entry.measure_sec);
    events_.measured(true, {reading(sight), ""});
  }

  void do_check_data_ready() override {
    const auto sight = look();
    // The sink has no outcome for a failed check, so failures are thrown; the host ends its wait
    // only when the text says the instrument is not connected.
    if (sight.problem)
      throw std::runtime_error(*sight.problem);
    if (!present(sight))
      throw std::runtime_error(NOT_CONNECTED_TEXT);
    if (const auto failure = sight.entry.failure("do_check_data_ready"))
      throw std::runtime_error(failure->text);
    // Only the change from up to down is a press: up, down, down over three checks gives one.
    // pressed_ then stays set, so each later check announces data_ready again until the reading is
    // read.
    if (sight.entry.key && !key_down_)
      pressed_ = true;
    key_down_ = sight.entry.key;
    if (pressed_)
      events_.data_ready();
  }

  void do_read_button_data() override {
    const auto sight = look();
    // Cleared before the checks, so a read that fails uses up the press as well. There is no
    // sleep, as the reading is already waiting.
    pressed_ = false;
    if (const auto why = trouble(sight, "do_read_button_data"))
      return events_.measured(false, {{}, *why});
    events_.measured(true, {reading(sight), ""});
  }

  void request_stop() override {}

  void do_disconnect() override {
    // A second disconnect throws; the host's release catches that and goes on.
    if (!connected_)
      throw std::runtime_error(NOT_CONNECTED_TEXT);
    connected_ = false;
    events_.disconnected(true);
  }

 private:
  void refuse_connect(const std::string& text, int code) {
    // error() comes first and puts the code in the host's log; the text given to connected() is
    // the one the host puts in its own error.
    events_.error(text, code);
    events_.connected(false, text);
  }
  // Connected in the session it connected in.
  bool present(const Sight& sight) const {
    return connected_ && sight.entry.connected && sight.lost == session_;
  }
  // Why a step cannot run, announcing the SDK's error; nothing when it can.
  std::optional<std::string> trouble(const Sight& sight, const std::string& call) {
    // The checks run from the general to the particular, so a scripted failure shows only while
    // the device is present. The returned text is what the caller announces as its outcome.
    if (sight.problem) {
      events_.error(*sight.problem, 0);
      return *sight.problem;
    }
    if (!present(sight)) {
      events_.error(NOT_CONNECTED_TEXT, SIM_EXACT2_NOT_CONNECTED);
      return std::string(NOT_CONNECTED_TEXT);
    }
    if (const auto failure = sight.entry.failure(call)) {
      events_.error(failure->text, failure->code);
      return failure->text;
    }
    return std::nullopt;
  }
  Exact2Spectra reading(const Sight& sight) {
    const auto own = read_sim_exact2_entry(sight.entry.extra, where());
    Exact2Spectra spectra;
    for (const auto& condition : conditions(own)) {
      const auto full = sim::sample_reflectance(sight.scene.sample, condition);
      // Skips the values below 400 nm. Were the pipeline grid to start at 380, first would be 2
      // and entries 2 to 32 would be kept.
      const auto first = static_cast<std::size_t>((FIRST_NM - PIPELINE_GRID.start_nm) / STEP_NM);
      spectra.emplace_back(
          condition, std::vector<double>(full.begin() + first, full.begin() + first + VALUES));
    }
    return spectra;
  }

  // Held by reference, so the sink must outlive this object; the host declares events_ before
  // work_ for the same order.
  Exact2HostEvents& events_;
  bool connected_ = false;
  long session_ = 0;
  bool key_down_ = false;
  bool pressed_ = false;
};

}  // namespace

SimExact2Entry read_sim_exact2_entry(const Json& entry, const std::string& where) {
  SimExact2Entry own;
  own.polarizer = sim::flag_member(entry, "polarizer", own.polarizer, where);
  const auto fail = entry.find("fail");
  if (fail != entry.end() && fail->is_object()) {
    // Checks the scripted names against CALLS, so a misspelt one is reported instead of never
    // taking effect. A "fail" that is not an object is passed over here.
    for (const auto& [call, failure] : fail->items()) {
      if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) {
        sim::bad_member(
            where + ".fail." + call,
            fmt::format("the simulated eXact 2 has no such call ({})", fmt::join(CALLS, ", ")));
      }
    }
  }
  return own;
}

Exact2Binding simulated_exact2_binding(std::shared_ptr<sim::Simulation> simulation) {
  Exact2Binding binding;
  // Both makers hold the same simulation, so the SDK and the choreography see one scene. The
  // library path has no use here.
  binding.make_sdk = [simulation](const std::optional<std::filesystem::path>& /*library*/) {
    return std::unique_ptr<EXact2SDK>(std::make_unique<SimulatedSdk>(simulation));
  };
  binding.make_choreography = [simulation](EXact2SDK& /*sdk*/, Exact2HostEvents& events,
                                           const std::string& connection) {
    if (connection != "USB")
      throw std::invalid_argument("the simulated eXact 2 connects over USB only");
    return std::unique_ptr<Exact2Host>(std::make_unique<SimulatedChoreography>(simulation, events));
  };
  return binding;
}

}  // namespace ov
