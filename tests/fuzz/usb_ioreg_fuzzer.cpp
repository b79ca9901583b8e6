// The listing `ioreg -p IOUSB -l -w0` prints, read the way the SpectroDens host's bus test
// reads it: bytes made UTF-8, then the vendor-id property looked for.
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "hosts/spectrodens_host/usb_bus.h"
#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov;
  const std::string listing =
      utf8_with_replacement(std::string(reinterpret_cast<const char*>(data), size));
  const bool found = ioreg_lists_vendor(listing, SPECTRODENS_VENDOR_ID);
  const std::string needle = "\"idVendor\" = 3542";
  const auto at = listing.find(needle);
  fuzz_check(!found || at != std::string::npos, "found without the property");
  // Cut just after each occurrence, the listing ends on the id, which must then be found.
  if (at != std::string::npos) {
    fuzz_check(ioreg_lists_vendor(listing.substr(0, at + needle.size()), SPECTRODENS_VENDOR_ID),
               "the property at the end of the listing missed");
  }
  return 0;
}
