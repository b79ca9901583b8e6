// The description tag of an ICC profile, as the macOS inventory reads it from the profile
// bytes of a display's colour space, and encoded as the displays reply would carry it.
#include <cstdint>
#include <span>

#include "displays/displays.h"
#include "displays/displays_macos.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov;
  DisplayEntry entry;
  entry.icc_profile = icc_description(std::span<const std::uint8_t>(data, size));
  (void)encode_compact(entry.to_json());
  return 0;
}
