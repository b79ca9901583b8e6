// The wired module on a real Nix: the serial ports are listed and opened for real; the Nix's
// cable protocol is not known to this build, which says so once the port is open.
#pragma once

#include "hosts/nix_host/nix_binding.h"

namespace ov {

// The USB serial ports of the system (list_serial_ports), each a candidate for a Nix; a
// session opens its port raw 8N1 at NIX_BAUD, releases it, and fails with an SdkError
// saying that this build has no adapter for the Nix cable protocol.
NixWiredFactory vendor_nix_factory();

}  // namespace ov
