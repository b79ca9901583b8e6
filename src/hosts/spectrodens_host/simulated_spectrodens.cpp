// The simulated SpectroDens: connection found on the run loop, the button press giving the
// sample of the selected condition, programmatic samples (some never delivered, short, or
// stalling as the scene says), calibration on the white tile or by the CAL button.
#include "hosts/spectrodens_host/simulated_spectrodens.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "hosts/sim/faults.h"
#include "hosts/sim/spectra.h"

namespace ov {

namespace {

constexpr int FIRST_NM = 400;
constexpr int VALUES = 31;

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SimulatedLibrary final : public SpectroDensLibrary, private sim::SimulatedInstrument {
 public:
  explicit SimulatedLibrary(std::shared_ptr<sim::Simulation> simulation)
      : SimulatedInstrument(std::move(simulation), SIM_SPECTRODENS_NAME,
                            read_sim_spectrodens_entry) {}

  std::filesystem::path framework() const override {
    return "/simulated/frameworks/SpectroDens.framework";
  }

  void dens_init(DensCallback callback) override {
    std::lock_guard guard(mutex_);
    const auto sight = look();
    callback_ = std::move(callback);
    inited_ = true;
    connected_ = false;
    events_.clear();
    key_down_ = sight.entry.key;
    cal_down_ = own(sight).cal_button;
  }
  void dens_close() override {
    std::lock_guard guard(mutex_);
    inited_ = false;
    connected_ = false;
    callback_ = nullptr;
    events_.clear();
  }
  std::string dens_serial_number() override {
    std::lock_guard guard(mutex_);
    const auto sight = look();
    return sight.entry.serial.empty() ? "SIM-SD-0001" : sight.entry.serial;
  }
  int dens_hardware_version() override {
    std::lock_guard guard(mutex_);
    return own(look()).hardware;
  }
  int dens_device_type() override {
    std::lock_guard guard(mutex_);
    return own(look()).device_type;
  }
  double dens_firmware_version() override { return 1.2; }
  bool dens_set_measurement_mode(int mode) override {
    std::lock_guard guard(mutex_);
    mode_ = mode;
    return true;
  }
  bool dens_set_measurement_condition(int condition) override {
    std::lock_guard guard(mutex_);
    condition_ = condition;
    return true;
  }
  int dens_measurement_mode() override {
    std::lock_guard guard(mutex_);
    return mode_;
  }
  int dens_measurement_condition() override {
    std::lock_guard guard(mutex_);
    return condition_;
  }
  void dens_set_white_reference(int /*reference*/) override {}
  void dens_start_calibration() override {
    std::lock_guard guard(mutex_);
    const auto sight = look();
    if (!connected_)
      return;
    if (own(sight).stall_calibration) {
      fail(SIM_DENS_STALL_TEXT);
    } else if (sight.entry.head == "auto" || sight.entry.head == "tile") {
      deliver(DENS_CALIBRATION_DONE_FIRST, "calibration");
    } else {
      fail("white tile not recognised");
    }
  }
  void dens_start_sample() override {
    std::lock_guard guard(mutex_);
    if (connected_)
      sample(look(), true);
  }
  std::vector<double> read_remission() override {
    std::lock_guard guard(mutex_);
    return remission_;
  }
  std::string last_error_text() override {
    std::lock_guard guard(mutex_);
    return last_error_;
  }
  bool is_usb_stall(const std::string& message) override {
    return message.find("stall") != std::string::npos;
  }

  void run_loop(double seconds) override {
    DensCallback callback;
    std::deque<int> events;
    {
      std::lock_guard guard(mutex_);
      if (inited_) {
        const auto sight = look();
        const auto entry = own(sight);
        const bool plugged = !sight.problem && sight.entry.connected;
        if (connected_ && (!plugged || sight.lost != session_)) {
          connected_ = false;
          events_.push_back(DENS_DISCONNECTED);
        } else if (!connected_ && plugged && entry.answers) {
          connected_ = true;
          session_ = sight.lost;
          events_.push_back(DENS_CONNECTED);
        }
        if (connected_) {
          if (sight.entry.key && !key_down_)
            sample(sight, false);
          if (entry.cal_button && !cal_down_)
            events_.push_back(DENS_CALIBRATION_DONE_FIRST);
        }
        key_down_ = sight.entry.key;
        cal_down_ = entry.cal_button;
      }
      events.swap(events_);
      callback = callback_;
    }
    if (events.empty() || !callback) {
      clock().sleep(seconds);  // nothing to handle: the slice runs out
      return;
    }
    for (const int event : events)
      callback(event);
  }

 private:
  SimSpectroDensEntry own(const Sight& sight) {
    return sight.problem ? SimSpectroDensEntry{}
                         : read_sim_spectrodens_entry(sight.entry.extra, where());
  }
  void fail(const std::string& text) {
    last_error_ = text;
    events_.push_back(DENS_ERROR);
  }
  // A sample of the selected condition: by the button (always delivered) or started by the
  // host (as the scene lets it).
  void sample(const Sight& sight, bool programmatic) {
    const auto entry = own(sight);
    const std::string condition = "M" + std::to_string(condition_);
    if (programmatic && listed(entry.stall_on, condition))
      return fail(SIM_DENS_STALL_TEXT);
    if (programmatic && listed(entry.undelivered, condition))
      return;
    const auto full = sim::sample_reflectance(sight.scene.sample, condition);
    const auto first = static_cast<std::size_t>((FIRST_NM - PIPELINE_GRID.start_nm) / 10);
    const int count = listed(entry.short_samples, condition) ? VALUES - 1 : VALUES;
    remission_.assign(full.begin() + first, full.begin() + first + count);
    deliver(DENS_SAMPLE_READY, programmatic ? "sample" : "button_sample");
  }
  // Queues the final event of `call`: twice, or never, or with the instrument pulled out
  // after it, when an injected fault says so.
  void deliver(int event, const char* call) {
    const auto fault =
        faults() ? faults()->draw(name(), call,
                                  {sim::Fault::repeated, sim::Fault::timeout, sim::Fault::lost})
                 : sim::Fault::none;
    if (fault == sim::Fault::lost)
      faults()->pull_out(name(), call);
    if (fault != sim::Fault::timeout)
      events_.push_back(event);
    if (fault == sim::Fault::repeated)
      events_.push_back(event);
  }

  std::mutex mutex_;
  DensCallback callback_;
  bool inited_ = false;
  bool connected_ = false;
  long session_ = 0;
  bool key_down_ = false;
  bool cal_down_ = false;
  int mode_ = 0;
  int condition_ = 0;
  std::vector<double> remission_;
  std::string last_error_;
  std::deque<int> events_;
};

class SimulatedBus final : private sim::SimulatedInstrument {
 public:
  explicit SimulatedBus(std::shared_ptr<sim::Simulation> simulation)
      : SimulatedInstrument(std::move(simulation), SIM_SPECTRODENS_NAME,
                            read_sim_spectrodens_entry) {}
  std::optional<bool> present() {
    const auto sight = look();
    if (sight.problem)
      return std::nullopt;
    return read_sim_spectrodens_entry(sight.entry.extra, where())
        .on_bus.value_or(sight.entry.connected);
  }
};

}  // namespace

SimSpectroDensEntry read_sim_spectrodens_entry(const Json& entry, const std::string& where) {
  SimSpectroDensEntry own;
  own.hardware = static_cast<int>(sim::number_member(entry, "hardware", own.hardware, where, 1, 9));
  own.device_type =
      static_cast<int>(sim::number_member(entry, "device_type", own.device_type, where, 0, 9));
  own.answers = sim::flag_member(entry, "answers", own.answers, where);
  if (entry.contains("on_bus"))
    own.on_bus = sim::flag_member(entry, "on_bus", false, where);
  own.cal_button = sim::flag_member(entry, "cal_button", own.cal_button, where);
  own.undelivered = sim::texts_member(entry, "undelivered", where).value_or(own.undelivered);
  own.short_samples = sim::texts_member(entry, "short_samples", where).value_or(own.short_samples);
  own.stall_on = sim::texts_member(entry, "stall_on", where).value_or(own.stall_on);
  own.stall_calibration =
      sim::flag_member(entry, "stall_calibration", own.stall_calibration, where);
  return own;
}

SpectroDensFactory simulated_spectrodens_factory(std::shared_ptr<sim::Simulation> simulation) {
  return [simulation = std::move(simulation)]() -> std::unique_ptr<SpectroDensLibrary> {
    return std::make_unique<SimulatedLibrary>(simulation);
  };
}

UsbPresence simulated_spectrodens_bus(std::shared_ptr<sim::Simulation> simulation) {
  auto bus = std::make_shared<SimulatedBus>(std::move(simulation));
  return [bus] { return bus->present(); };
}

}  // namespace ov
