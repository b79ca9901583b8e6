// What the SpectroDens host needs of the vendor's framework: exactly these calls. The library
// has no thread of its own: discovery and every callback arrive through the run loop of the
// thread that called dens_init, and only while that thread services it (run_loop).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

// The library's event ids the host acts on; other ids are only logged.
enum DensEvent : int {
  DENS_ERROR = 1,
  DENS_CONNECTED = 2,
  DENS_DISCONNECTED = 3,
  DENS_SAMPLE_READY = 4,
  DENS_CALIBRATION_DONE_FIRST = 18,
  DENS_CALIBRATION_DONE_LAST = 20,
};
// Library values.
inline constexpr int DENS_MODE_REMISSION = 12;
inline constexpr int DENS_WHITE_ABSOLUTE = 2;

// The event callback: called from inside run_loop with the event id.
using DensCallback = std::function<void(int event)>;

class SpectroDensLibrary {
 public:
  virtual ~SpectroDensLibrary() = default;

  // Where the framework was loaded from.
  virtual std::filesystem::path framework() const = 0;

  // Starts discovery; events arrive through run_loop of this thread.
  virtual void dens_init(DensCallback callback) = 0;
  // Releases the instrument; may hang (the host calls it on a thread it can abandon).
  virtual void dens_close() = 0;
  // Raw bytes; nothing gives the empty text.
  virtual std::string dens_serial_number() = 0;
  virtual int dens_hardware_version() = 0;
  virtual int dens_device_type() = 0;
  virtual double dens_firmware_version() = 0;
  virtual bool dens_set_measurement_mode(int mode) = 0;
  virtual bool dens_set_measurement_condition(int condition) = 0;
  virtual int dens_measurement_mode() = 0;
  virtual int dens_measurement_condition() = 0;
  virtual void dens_set_white_reference(int reference) = 0;
  virtual void dens_start_calibration() = 0;
  virtual void dens_start_sample() = 0;
  // The last sample's remission values.
  virtual std::vector<double> read_remission() = 0;
  // The library's last error message.
  virtual std::string last_error_text() = 0;
  // Whether an error message describes a USB interrupt-pipe stall.
  virtual bool is_usb_stall(const std::string& message) = 0;

  // Services the run loop of the initialising thread for at most `seconds`; the callback runs
  // inside it.
  virtual void run_loop(double seconds) = 0;
};

// Finds and loads the framework; throws SdkError ("SpectroDens.framework not found beside the
// host", or why it did not load).
using SpectroDensFactory = std::function<std::unique_ptr<SpectroDensLibrary>()>;

// Whether the instrument is on the USB bus: true, false, or nothing (cannot tell).
using UsbPresence = std::function<std::optional<bool>()>;

}  // namespace ov
