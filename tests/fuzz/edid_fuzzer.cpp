// EDID blocks as a display or the system hands them over: parsed, and the identity written
// into a display entry and encoded as the displays reply would carry it.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

#include "displays/displays.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov;
  static constexpr std::uint8_t HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const bool has_header = size >= 128 && std::equal(std::begin(HEADER), std::end(HEADER), data);
  const std::optional<Edid> edid = parse_edid(std::span<const std::uint8_t>(data, size));
  fuzz_check(edid.has_value() == has_header, "a block taken or refused against its header");
  if (!edid)
    return 0;
  fuzz_check(edid->manufacturer.size() == 3, "a manufacturer that is not three letters");
  fuzz_check(!edid->native || (edid->native->width >= 0 && edid->native->height >= 0),
             "a negative native size");
  DisplayEntry entry;
  entry.set_identity(edid);
  entry.native = edid->native;
  (void)encode_compact(entry.to_json());
  return 0;
}
