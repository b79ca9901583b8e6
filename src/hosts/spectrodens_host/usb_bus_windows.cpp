// The USB bus test on Windows: not built yet, so the host cannot tell.
#include "hosts/spectrodens_host/usb_bus.h"

namespace ov {

std::optional<bool> system_usb_presence(int /*vendor_id*/) {
  return std::nullopt;
}

}  // namespace ov
