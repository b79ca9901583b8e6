// The instrument side of the helper program OVeXact: the simulated eXact when OV_SIMULATE
// names exact1, otherwise the vendor's library, which this build does not have.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "hosts/host_table.h"
#include "readings/readings.h"

namespace ov {

inline constexpr const char* SIM_EXACT1_NAME = host_row("exact1").short_name.data();
inline constexpr const char* OVEXACT_VERSION = "0.1.0";

// A failure the helper reports to its client; `lost` when the instrument is gone.
class HelperFailure : public std::runtime_error {
 public:
  HelperFailure(const std::string& text, bool lost) : std::runtime_error(text), lost_(lost) {}
  bool lost() const { return lost_; }

 private:
  bool lost_;
};

// How the helper answers one request: as it should, or with the faults a simulated helper
// can be told to show.
enum class HelperAnswer {
  normal,
  twice,         // the answer goes out twice
  garbage,       // a frame that is not JSON goes out instead of the answer
  close_output,  // the helper closes its output and goes on running without reading
};

class HelperInstrument {
 public:
  virtual ~HelperInstrument() = default;
  // Called before each request is handled, with its operation: how to answer it.
  virtual HelperAnswer before(const std::string& op) {
    (void)op;
    return HelperAnswer::normal;
  }
  // The identity: SpectralSetNames, ModelName, SerialNumber, Firmware, MeasurementArea,
  // CalibrationStandard.
  virtual Json connect() = 0;
  virtual bool calibrated() = 0;
  virtual double minutes_left() = 0;
  virtual void calibrate() = 0;
  virtual void arm() = 0;
  virtual void disarm() = 0;
  virtual bool armed() = 0;
  // The reading of a press since the last poll: condition -> 31 values, 400-700 nm.
  virtual std::optional<ConditionSpectra> poll() = 0;
  virtual void close() = 0;
};

// The simulated eXact on the scene OV_SIM_SCENE names.
std::unique_ptr<HelperInstrument> simulated_exact1();
// The vendor's library: every call reports that it is not available to this build.
std::unique_ptr<HelperInstrument> vendor_exact1();

// The helper program: reads requests on standard input, answers on standard output.
int ovexact_main();

}  // namespace ov
