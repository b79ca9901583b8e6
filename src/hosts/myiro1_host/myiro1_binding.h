// What the MYIRO-1 host needs of an FDX SDK binding: exactly these calls, with the SDK's
// enumerations. The SDK works by events: a call that starts a calibration or a measurement
// returns at once, and its outcome arrives later through the registered handler, called on a
// thread of the SDK's own.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ov {

// Event codes. The six terminal events end a calibration or a measurement; the others report
// progress.
enum class FdxEvent : int {
  CALIB_START = 1,
  CALIB_COMPLETE = 2,
  CALIB_FAILED = 3,
  MEASURE_START = 4,
  MEASURE_COMPLETE = 5,
  MEASURE_FAILED = 6,
  NO_RESPONSE = 7,
  DISCONNECT = 8,
};
bool is_terminal(int event);
// The event's enumeration name; empty for a code the enumeration does not have.
std::string fdx_event_name(int event);

enum class FdxCalibration : int { WHITE = 0, RADIANCE = 1, IRRADIANCE = 2 };
enum class FdxMeasure : int { SPOT = 0, RADIANCE = 1, IRRADIANCE = 2 };
enum class FdxIlluminant : int { M0 = 0, M1 = 1, M2 = 2 };
enum class FdxData : int { SPECTRAL = 0, LAB = 1, LVXY = 2, EVTDUV = 3 };
enum class FdxObserver : int { TWO_DEGREE = 2 };
enum class FdxObserverIlluminant : int { D50 = 0 };
// A port's connection state: USB, or anything else (Wi-Fi).
enum class FdxConnection : int { USB = 0, WIFI = 1 };

// The error code of a request the SDK cannot accept now.
inline constexpr int FDX_CANT_USED = -9986;

// A failed SDK call, with the SDK's error code.
class FdxError : public std::runtime_error {
 public:
  FdxError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct FdxPort {
  std::string name;
  std::string serial_no;
  int state = static_cast<int>(FdxConnection::USB);
};

struct FdxDeviceInfo {
  std::string name;
  std::string serial_no;
  std::string firmware_version;
};

// Radiance or irradiance: values and their wavelengths (either may be empty).
struct FdxSpectralData {
  std::vector<double> values;
  std::vector<double> wavelengths;
};

// Called on the SDK's thread with (event code, count, error code).
using FdxEventHandler = std::function<void(int event, int count, int error)>;

// Every call may throw FdxError (or another std::exception) when the SDK fails it.
class FdxSdk {
 public:
  virtual ~FdxSdk() = default;

  virtual void register_event_handler(FdxEventHandler handler) = 0;
  virtual void unregister_event_handler() = 0;
  virtual std::string get_sdk_version() = 0;
  virtual std::vector<FdxPort> get_device_port_list() = 0;
  virtual void connect(const FdxPort& port) = 0;
  virtual void disconnect() = 0;
  virtual void set_shutdown_time(int minutes) = 0;
  virtual FdxDeviceInfo get_device_info() = 0;
  virtual void stop_measurement() = 0;
  // Announces the coming calibration.
  virtual void set_calibration(FdxCalibration type) = 0;
  // Starts a calibration; its outcome comes as an event.
  virtual void calibration(FdxCalibration type) = 0;
  // The SDK waits for a measurement in that condition, which arms the device's key.
  virtual void set_measure_condition(FdxMeasure type) = 0;
  // Starts a measurement; its outcome comes as an event.
  virtual void start_measurement() = 0;
  // The values of the last measurement (possibly empty), and an item the host ignores.
  virtual std::pair<std::vector<double>, int> get_measure_data(FdxIlluminant illuminant,
                                                               FdxData data, int count,
                                                               FdxObserver observer,
                                                               FdxObserverIlluminant white) = 0;
  virtual FdxSpectralData get_radiance_data() = 0;
  virtual FdxSpectralData get_irradiance_data() = 0;
  // The error code's name (CANT_USED, ...); empty for a code the SDK does not name. Called on
  // either thread.
  virtual std::string error_name(int code) = 0;
};

// Makes and loads a binding. Throws when the SDK cannot be loaded.
using FdxSdkFactory = std::function<std::unique_ptr<FdxSdk>()>;

}  // namespace ov
