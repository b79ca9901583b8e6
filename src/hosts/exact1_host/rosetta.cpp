// The Rosetta test: whether this Mac can run the Intel-only helper.
#include <stdexcept>

#include "hosts/exact1_host/exact1_client.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#endif

namespace ov {

#ifdef __APPLE__

namespace {

// A whole-number sysctl; nothing when the system does not have it.
std::optional<int> sysctl_int(const char* name) {
  int value = 0;
  std::size_t size = sizeof value;
  if (::sysctlbyname(name, &value, &size, nullptr, 0) == 0)
    return value;
  if (errno == ENOENT)
    return std::nullopt;
  throw std::runtime_error(std::string("cannot read ") + name + ": " + std::strerror(errno));
}

}  // namespace

bool rosetta_available() {
  // An Intel Mac runs the helper as it is.
  if (sysctl_int("hw.optional.arm64").value_or(0) == 0)
    return true;
  // A process that is itself translated proves Rosetta is there.
  if (sysctl_int("sysctl.proc_translated").value_or(0) == 1)
    return true;
  // Installed, Rosetta keeps its runtime here.
  std::error_code error;
  return std::filesystem::exists("/Library/Apple/usr/libexec/oah/libRosettaRuntime", error);
}

#else

bool rosetta_available() {
  throw std::runtime_error(
      "the Rosetta test applies to macOS only - the helper runs natively here");
}

#endif

}  // namespace ov
