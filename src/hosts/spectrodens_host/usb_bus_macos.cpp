// The USB bus test on macOS: the registry's USB plane, as ioreg lists it.
#include "hosts/spectrodens_host/usb_bus.h"

namespace ov {

std::optional<bool> system_usb_presence(int vendor_id) {
  return ioreg_usb_presence(vendor_id);
}

}  // namespace ov
