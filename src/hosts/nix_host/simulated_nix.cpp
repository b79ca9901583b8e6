// The simulated Nix: the device's thread on its pseudo-terminal, and the host's side of the
// simulator's line protocol over the serial-port facility.
#include "hosts/nix_host/simulated_nix.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "base/format.h"
#include "hosts/common/line_exchange.h"
#include "hosts/nix_host/nix_sim_protocol.h"
#include "hosts/sim/faults.h"
#include "hosts/sim/spectra.h"

namespace ov {

namespace {

// The reply to `line` as injected faults change it: an answer that belongs to no request
// before it, or the answer only after the host's 5 s limit.
std::string with_faults(sim::FaultPlan* faults, const std::string& name, const std::string& line,
                        std::string reply) {
  if (!faults || reply.empty())
    return reply;
  const std::string call = "answer " + line.substr(0, 8);
  switch (faults->draw(name, call, {sim::Fault::garbage, sim::Fault::timeout})) {
    case sim::Fault::garbage:
      return (faults->detail(name, call) < 0.5 ? std::string("\x01\x7f#?garbage\tM0=,,\n")
                                               : nix_sim::ok_line()) +
             reply;
    case sim::Fault::timeout:
      std::this_thread::sleep_for(std::chrono::seconds(6));
      return reply;
    default:
      return reply;
  }
}

// The calls a scene can script a refusal for (its entry's "fail").
const std::vector<std::string> CALLS = {"identify", "calibrate", "measure"};

// A pipeline-grid spectrum cut to the wired module's 400-700 nm.
Spectrum on_nix_grid(const Spectrum& pipeline) {
  const auto first = static_cast<std::size_t>((nix_wavelengths().front() - PIPELINE_GRID.start_nm) /
                                              PIPELINE_GRID.step_nm);
  return Spectrum(pipeline.begin() + static_cast<std::ptrdiff_t>(first),
                  pipeline.begin() + static_cast<std::ptrdiff_t>(first + NIX_SPECTRUM_SIZE));
}

// The host's side of one simulated instrument: the serial-port facility and the simulator's
// line protocol.
class SimulatedNixSession final : public NixSession {
 public:
  SimulatedNixSession(std::string port, double answer_sec)
      : port_name_(std::move(port)),
        exchange_("the simulated Nix", answer_sec, nix_sim::MAX_LINE) {}

  NixDevice open() override {
    port_ = std::make_unique<SerialPort>(port_name_, NIX_BAUD);
    device_ = nix_sim::read_device(ask("ID").fields);
    return device_;
  }
  const NixDevice& device() const override { return device_; }
  void calibrate() override { ask("CAL"); }
  ConditionSpectra measure() override { return nix_sim::read_spectra(ask("MEAS").fields); }
  void close() override {
    if (port_)
      port_->close();
    port_.reset();
  }

 private:
  // Sends `word` with the next request number and reads the line that answers it; a refusal
  // throws SdkError with its text, the port's own failures pass as std::system_error.
  nix_sim::Reply ask(const std::string& word) {
    if (!port_)
      throw SdkError("the port is not open");
    const long long number = ++requests_;
    const std::string line = exchange_.ask(
        *port_, nix_sim::request_line(word, number), word,
        [number](std::string_view answer) { return nix_sim::reply_number(answer) == number; });
    const auto reply = nix_sim::parse_reply(line);
    if (!reply)
      throw SdkError("the simulated Nix answered " + word + " with something unreadable");
    if (!reply->ok)
      throw SdkError(reply->refusal);
    return *reply;
  }

  std::string port_name_;
  std::unique_ptr<SerialPort> port_;
  LineExchange exchange_;
  long long requests_ = 0;
  NixDevice device_;
};

}  // namespace

SimNixEntry read_sim_nix_entry(const Json& entry, const std::string& where) {
  SimNixEntry own;
  own.model = sim::text_member(entry, "model", own.model, where);
  if (own.model != "Spectro 2" && own.model != "Spectro L")
    sim::bad_member(where + ".model", "must be \"Spectro 2\" or \"Spectro L\"");
  own.count = static_cast<int>(sim::number_member(entry, "count", own.count, where, 0, 4));
  const auto fail = entry.find("fail");
  if (fail != entry.end() && fail->is_object()) {
    for (const auto& [call, failure] : fail->items()) {
      if (std::find(CALLS.begin(), CALLS.end(), call) == CALLS.end()) {
        sim::bad_member(
            where + ".fail." + call,
            fmt::format("the simulated Nix has no such call ({})", fmt::join(CALLS, ", ")));
      }
    }
  }
  return own;
}

SimulatedNixDevice::SimulatedNixDevice(std::shared_ptr<sim::Simulation> simulation, int index)
    : SimulatedInstrument(std::move(simulation), SIM_NIX_NAME, read_sim_nix_entry), index_(index) {
  thread_ = std::thread([this] { serve(); });
}

SimulatedNixDevice::~SimulatedNixDevice() {
  stop_ = true;
  thread_.join();
}

void SimulatedNixDevice::serve() {
  std::string pending;
  char buffer[256];
  while (!stop_ && pty_.device_open()) {
    try {
      pending.append(buffer, pty_.read(buffer, sizeof buffer, 0.05));
    } catch (const std::system_error&) {
      // The host released the port: wait for another to open it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      const auto request = nix_sim::read_request(line);
      const auto reply = with_faults(faults(), name(), request.word,
                                     nix_sim::numbered_reply(request.number, answer(request.word)));
      if (!pty_.device_open())
        return;
      try {
        pty_.write(reply);
      } catch (const std::system_error&) {
        pending.clear();
      }
    }
    if (pending.size() > nix_sim::MAX_LINE)
      pending.clear();
  }
}

std::string SimulatedNixDevice::answer(const std::string& line) {
  const auto sight = look();
  if (sight.problem)
    return nix_sim::refusal_line(*sight.problem);
  if (!sight.entry.connected) {
    // The cable is pulled: the port goes away under the host.
    plugged_ = false;
    pty_.close_device();
    return {};
  }
  const auto own = read_sim_nix_entry(sight.entry.extra, where());
  const auto refused = [&](const char* call) { return sight.entry.failure(call); };
  if (line == "ID") {
    if (const auto failure = refused("identify"))
      return nix_sim::refusal_line(failure->text);
    NixDevice device;
    const bool spectro2 = own.model == "Spectro 2";
    device.name = "Nix " + own.model + " (simulated)";
    device.serial = sight.entry.serial.empty()
                        ? fmt::format("SIM-NIX{}-{:04d}", spectro2 ? "2" : "L", index_ + 1)
                        : sight.entry.serial;
    device.hardware = spectro2 ? "S2-rev-C" : "SL-rev-A";
    device.firmware = "sim-1.0";
    device.modes = {"M0", "M1", "M2"};
    // The Spectro 2's tile carries a code printed on it; the Spectro L has no tile.
    if (spectro2)
      device.tile_code = "T" + device.serial.substr(device.serial.size() - 4);
    return nix_sim::ok_line(nix_sim::device_fields(device));
  }
  if (line == "CAL") {
    if (own.model != "Spectro 2")
      return nix_sim::refusal_line("this model has no reference tile");
    if (const auto failure = refused("calibrate"))
      return nix_sim::refusal_line(failure->text);
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * sight.entry.measure_sec));
    return nix_sim::ok_line();
  }
  if (line == "MEAS") {
    if (const auto failure = refused("measure"))
      return nix_sim::refusal_line(failure->text);
    std::this_thread::sleep_for(std::chrono::duration<double>(sight.entry.measure_sec));
    ConditionSpectra spectra;
    try {
      for (const char* condition : {"M0", "M1", "M2"}) {
        spectra.emplace_back(condition,
                             on_nix_grid(sim::sample_reflectance(sight.scene.sample, condition)));
      }
    } catch (const std::exception& e) {
      return nix_sim::refusal_line(e.what());
    }
    return nix_sim::ok_line(nix_sim::spectra_fields(spectra));
  }
  return nix_sim::refusal_line("unknown command " + line.substr(0, 32));
}

SimulatedNixWired::SimulatedNixWired(std::shared_ptr<sim::Simulation> simulation, double answer_sec)
    : simulation_(std::move(simulation)), answer_sec_(answer_sec) {}

std::vector<std::string> SimulatedNixWired::find_ports() {
  const std::lock_guard guard(mutex_);
  const auto scene = simulation_->scene().look();
  const auto entry = scene.instrument(SIM_NIX_NAME);
  const auto own = read_sim_nix_entry(entry.extra, "instruments." + std::string(SIM_NIX_NAME));
  const auto count = static_cast<std::size_t>(entry.connected ? own.count : 0);
  // A pulled instrument comes back on a new port, as a replugged one does.
  for (auto& device : devices_) {
    if (!device->plugged())
      device.reset();
  }
  std::erase(devices_, nullptr);
  if (devices_.size() > count)
    devices_.resize(count);
  while (devices_.size() < count) {
    devices_.push_back(
        std::make_unique<SimulatedNixDevice>(simulation_, static_cast<int>(devices_.size())));
  }
  std::vector<std::string> ports;
  for (const auto& device : devices_)
    ports.push_back(device->port());
  return ports;
}

std::unique_ptr<NixSession> SimulatedNixWired::session(const std::string& port) {
  return std::make_unique<SimulatedNixSession>(port, answer_sec_);
}

NixWiredFactory simulated_nix_factory(std::shared_ptr<sim::Simulation> simulation,
                                      double answer_sec) {
  auto wired = std::make_shared<SimulatedNixWired>(std::move(simulation), answer_sec);
  return [wired] { return std::static_pointer_cast<NixWired>(wired); };
}

}  // namespace ov
