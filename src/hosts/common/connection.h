// Closing the host's side when an SDK failure says the instrument is gone. An unplugged
// instrument loses its session: a host that stayed open would go on with a dead device
// handle and calibrations the instrument no longer has.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/logging.h"

namespace ov {

inline constexpr const char* NOT_CONNECTED =
    "the instrument is no longer connected - plug it in and press Connect; its calibration is "
    "lost";

// `detail` (an SDK's error text) says "not connected", in any letter case.
bool says_not_connected(std::string_view detail);

class ConnectionWatch {
 public:
  // `release` closes the host's side as its `close` does.
  ConnectionWatch(Logger log, std::function<void()> release)
      : log_(std::move(log)), release_(std::move(release)) {}

  // When `detail` says the instrument is gone: logs "<failure> - releasing the instrument",
  // releases, and returns true.
  bool release_if_gone(std::string_view detail, std::string_view failure);
  // release_if_gone(), then fails with NOT_CONNECTED; returns when the instrument is there.
  void throw_if_gone(std::string_view detail, std::string_view failure);

 private:
  Logger log_;
  std::function<void()> release_;
};

}  // namespace ov
