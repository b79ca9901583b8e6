// The listing `ioreg -l -w0` prints, read the way the macOS inventory reads the tool's
// output: bytes made UTF-8, DisplayAttributes blocks parsed, each record matched and written
// into a display entry.
#include <cstdint>
#include <string>

#include "displays/displays_macos.h"
#include "fuzz_support.h"
#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov;
  const std::string listing =
      utf8_with_replacement(std::string(reinterpret_cast<const char*>(data), size));
  const std::vector<DisplayAttributes> records = parse_display_attributes(listing);
  for (const DisplayAttributes& record : records) {
    fuzz_check(!record.model.empty() || record.product_code.has_value(),
               "a record with neither a name nor a product code");
    const auto matched = match_display_attributes(
        records, static_cast<std::uint32_t>(record.vendor_code.value_or(0)),
        static_cast<std::uint32_t>(record.product_code.value_or(0)),
        static_cast<std::uint32_t>(record.serial_number.value_or(0)), records.size());
    fuzz_check(!matched || *matched < records.size(), "a match outside the records");
    fuzz_check(!record.native || (record.native->width > 0 && record.native->height >= 0),
               "a native size that is not a size");
    const std::string pnp = pnp_id(record.manufacturer, record.product_code);
    fuzz_check(
        pnp.empty() || (record.product_code > 0 && pnp.size() <= record.manufacturer.size() + 8),
        "a plug-and-play id for a product code that is not one");
    DisplayEntry entry;
    entry.name = record.model;
    entry.manufacturer = record.manufacturer;
    entry.model = record.model;
    entry.serial = record.serial;
    entry.product_code = record.product_code;
    entry.year = record.year;
    entry.pnp_id = pnp;
    entry.native = record.native;
    (void)encode_compact(entry.to_json());
  }
  return 0;
}
