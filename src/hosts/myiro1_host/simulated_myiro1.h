// A simulated MYIRO-1 behind the FDX binding interface. Like the real SDK it answers a
// calibration or a measurement at once and delivers the outcome as events from a thread of
// its own; that thread also watches the scene while a measure condition is set, for the key
// and for the instrument going away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/host_table.h"
#include "hosts/myiro1_host/myiro1_binding.h"
#include "hosts/sim/simulated_instrument.h"

namespace ov {

// The simulator's own error codes; CANT_USED is the SDK's.
enum SimMyiro1Code : int {
  SIM_MYIRO1_NOT_CONNECTED = -9001,
  SIM_MYIRO1_NO_PORT = -9002,
  SIM_MYIRO1_NOT_CALIBRATED = -9003,
  SIM_MYIRO1_NO_SCENE = -9004,
  SIM_MYIRO1_LINK_LOST = -9005,
};
// The instrument's entry in the scene's "instruments": the host's short name.
inline constexpr const char* SIM_MYIRO1_NAME = host_row("myiro1").short_name.data();

struct SimMyiro1Port {
  std::string name;
  std::string serial;
  bool usb = true;
};

// The members of the myiro1 entry that only this simulator knows.
struct SimMyiro1Entry {
  // The ports listed; by default one USB port named after the entry's serial.
  std::optional<std::vector<SimMyiro1Port>> ports;
  // How the final event of a calibration or measurement comes: "normal", "never", "late"
  // (after late_sec) or "twice".
  std::string events = "normal";
  double late_sec = 16;
  // The Wi-Fi link drops in the middle of the next reading taken over Wi-Fi.
  bool wifi_drop = false;
};
// Reads them from the entry; throws std::runtime_error naming a bad member, also for a
// scripted failure of a call this simulator does not have.
SimMyiro1Entry read_sim_myiro1_entry(const Json& entry, const std::string& where);

class SimulatedMyiro1 final : public FdxSdk, private sim::SimulatedInstrument {
 public:
  explicit SimulatedMyiro1(std::shared_ptr<sim::Simulation> simulation);
  ~SimulatedMyiro1() override;

  void register_event_handler(FdxEventHandler handler) override;
  void unregister_event_handler() override;
  std::string get_sdk_version() override;
  std::vector<FdxPort> get_device_port_list() override;
  void connect(const FdxPort& port) override;
  void disconnect() override;
  void set_shutdown_time(int minutes) override;
  FdxDeviceInfo get_device_info() override;
  void stop_measurement() override;
  void set_calibration(FdxCalibration type) override;
  void calibration(FdxCalibration type) override;
  void set_measure_condition(FdxMeasure type) override;
  void start_measurement() override;
  std::pair<std::vector<double>, int> get_measure_data(FdxIlluminant illuminant, FdxData data,
                                                       int count, FdxObserver observer,
                                                       FdxObserverIlluminant white) override;
  FdxSpectralData get_radiance_data() override;
  FdxSpectralData get_irradiance_data() override;
  std::string error_name(int code) override;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int event = 0;
    int error = 0;
    std::optional<FdxCalibration> calibrates;  // a calibration this event completes
  };
  // What a measurement saw: the world at its moment, and its condition.
  struct Capture {
    sim::Scene scene;
    FdxMeasure condition = FdxMeasure::SPOT;
  };

  // A call on the connected instrument: the scene usable, the instrument there in the session
  // it was connected in, and no failure scripted for the call. Lock held.
  Sight check_link(const std::string& call);
  std::vector<SimMyiro1Port> ports_of(const Sight& sight) const;
  // Queues the events of one calibration or measurement, as the entry says they come.
  void schedule(const Sight& sight, int start, int complete, double seconds,
                std::optional<FdxCalibration> calibrates, bool drops);
  // Takes the world's look at the moment of a measurement in the armed condition.
  void capture(const Sight& sight);
  void run();  // the SDK's thread
  const Capture& last_capture() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  FdxEventHandler handler_;
  std::deque<Pending> pending_;
  bool connected_ = false;
  bool over_wifi_ = false;
  long session_ = 0;
  std::set<FdxCalibration> calibrated_;
  std::optional<FdxMeasure> condition_;
  bool key_down_ = false;
  std::optional<Capture> last_;
  std::thread thread_;
};

// The factory the host uses when the MYIRO-1 is simulated.
FdxSdkFactory simulated_myiro1_factory(std::shared_ptr<sim::Simulation> simulation);

}  // namespace ov
