// What the eXact 2 host needs of the two outside pieces: the SDK binding (EXact2SDK) and the
// choreography (Exact2Host) whose blocking steps report through an events sink
// (Exact2HostEvents) that the host implements. Exactly these calls; all of them are made on
// the serve loop's thread, and the sink is called during them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov {

// Condition name -> spectrum on the SDK's grid, in the instrument's order.
using Exact2Spectra = std::vector<std::pair<std::string, std::vector<double>>>;

// What a measurement announces: the spectra on success, else an error text.
struct Exact2Measured {
  Exact2Spectra spectra;
  std::string error;
};

// The events sink: the choreography tells each outcome here while a step runs.
class Exact2HostEvents {
 public:
  virtual ~Exact2HostEvents() = default;
  // The serial number on success, else the error text.
  virtual void connected(bool success, const std::string& serial_or_error) = 0;
  virtual void disconnected(bool success) = 0;
  virtual void calibrated(bool success, const std::string& error_message) = 0;
  virtual void measured(bool success, const Exact2Measured& data_or_error) = 0;
  virtual void error(const std::string& message, int sdk_error_code) = 0;
  virtual void data_ready() = 0;
  virtual void progress(const std::string& message) = 0;
  virtual void scan_complete() = 0;
  virtual void battery_info(const std::string& info) = 0;
  virtual void poll_complete() = 0;
  virtual void barcode_found(const std::string& barcode) = 0;
};

// The SDK binding (EXact2SDK).
class EXact2SDK {
 public:
  virtual ~EXact2SDK() = default;
  virtual std::string get_interface_version() = 0;
  virtual int get_wavelength_count() = 0;
  virtual int get_wavelength_value(int index) = 0;
  virtual std::vector<std::string> get_spectral_set_names() = 0;
  // Runs an instrument command such as "Version Get"; its answer.
  virtual std::string execute(const std::string& command) = 0;
};

// The choreography (Exact2Host). Each do_ step blocks until its outcome is announced; a step
// that cannot run at all throws.
class Exact2Host {
 public:
  virtual ~Exact2Host() = default;
  virtual void do_connect() = 0;
  virtual void do_calibrate() = 0;
  virtual void do_measure() = 0;
  // Announces data_ready when the key was pressed and a reading waits.
  virtual void do_check_data_ready() = 0;
  // Reads the waiting reading, announces measured, and clears the data-ready flag.
  virtual void do_read_button_data() = 0;
  virtual void request_stop() = 0;
  virtual void do_disconnect() = 0;
};

// The two pieces' constructors. `make_sdk` takes the library path, or nothing for the
// binding's own lookup, and throws when the SDK cannot be loaded; `make_choreography` binds
// the SDK and the sink for a connection method (always "USB" here).
struct Exact2Binding {
  std::function<std::unique_ptr<EXact2SDK>(const std::optional<std::filesystem::path>& library)>
      make_sdk;
  std::function<std::unique_ptr<Exact2Host>(EXact2SDK& sdk, Exact2HostEvents& events,
                                            const std::string& connection)>
      make_choreography;
};

}  // namespace ov
