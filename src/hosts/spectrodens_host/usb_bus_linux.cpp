// The USB bus test on Linux: the kernel's device list.
#include "hosts/spectrodens_host/usb_bus.h"

namespace ov {

std::optional<bool> system_usb_presence(int vendor_id) {
  return sysfs_usb_presence(USB_DEVICES_ROOT, vendor_id);
}

}  // namespace ov
