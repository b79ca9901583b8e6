// The USB bus tests: the ioreg listing and the Linux device list.
#include "hosts/spectrodens_host/usb_bus.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ov {

bool ioreg_lists_vendor(std::string_view listing, int vendor_id) {
  const std::string needle = "\"idVendor\" = " + std::to_string(vendor_id);
  for (auto at = listing.find(needle); at != std::string_view::npos;
       at = listing.find(needle, at + 1)) {
    const auto end = at + needle.size();
    if (end == listing.size() || std::isdigit(static_cast<unsigned char>(listing[end])) == 0)
      return true;
  }
  return false;
}

std::optional<bool> ioreg_usb_presence(int vendor_id) {
  const auto result =
      run_process({IOREG_PROGRAM, "-p", "IOUSB", "-l", "-w0"}, std::chrono::seconds(5));
  if (!result.started || result.timed_out || result.exit_status != 0)
    return std::nullopt;
  return ioreg_lists_vendor(utf8_with_replacement(result.out), vendor_id);
}

std::optional<bool> sysfs_usb_presence(const std::filesystem::path& devices_root, int vendor_id) {
  std::error_code error;
  std::filesystem::directory_iterator it(devices_root, error);
  if (error)
    return std::nullopt;
  for (const auto& entry : it) {
    const std::optional<std::string> content = read_file(entry.path() / "idVendor");
    if (!content)
      continue;
    const std::string digits{trim(std::string_view(*content).substr(0, content->find('\n')))};
    if (digits.empty() || digits.size() > 4)
      continue;
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    if (std::stoi(digits, nullptr, 16) == vendor_id)
      return true;
  }
  return false;
}

}  // namespace ov
