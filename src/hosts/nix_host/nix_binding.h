// What the Nix host needs of the wired module: the ports where a Nix is found, and a session
// on one port. A failure the operating system reports on the port is a std::system_error (the
// serial-port facility's kind: a pulled cable gives EIO); a refusal of the protocol is an
// SdkError. The host tells the two apart by kind alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readings/readings.h"

namespace ov {

// The wired module's grid: 400-700 nm in 10 nm steps.
const Grid& nix_wavelengths();
inline constexpr int NIX_SPECTRUM_SIZE = 31;
// The port speed the wired module opens a Nix at.
inline constexpr int NIX_BAUD = 115200;

// What a Nix says about itself when a session opens.
struct NixDevice {
  std::string name;    // the identity's name ("Nix Spectro 2"); empty when it gives none
  std::string serial;  // the identity's serial number
  std::string hardware;
  std::string firmware;
  std::vector<std::string> modes;  // the conditions a reading holds, in order
  std::string tile_code;           // empty when the model has no user calibration
};

// One instrument on one port.
class NixSession {
 public:
  virtual ~NixSession() = default;
  // Opens the port and reads the device.
  virtual NixDevice open() = 0;
  // The device read at open.
  virtual const NixDevice& device() const = 0;
  // The instrument calibrates on its own tile and keeps the result.
  virtual void calibrate() = 0;
  // One reading: condition -> 31 values on nix_wavelengths().
  virtual ConditionSpectra measure() = 0;
  // Releases the port.
  virtual void close() = 0;
};

class NixWired {
 public:
  virtual ~NixWired() = default;
  // The serial ports where a Nix is found, in the module's order.
  virtual std::vector<std::string> find_ports() = 0;
  // A session on `port`, not yet open.
  virtual std::unique_ptr<NixSession> session(const std::string& port) = 0;
};

// Makes the wired module; called on first need (never for ping).
using NixWiredFactory = std::function<std::shared_ptr<NixWired>()>;

}  // namespace ov
