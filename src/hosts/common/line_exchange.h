// One request and its answer at a time on a serial port that speaks a line protocol, for the
// adapters of instruments on serial ports (and their simulated stand-ins). An answer that
// comes too late for its own request must never be taken for a later one's: before each
// request whatever the port holds is read and dropped, and after it every line that does not
// belong to the request is dropped too. Which lines belong is the protocol's to say: one that
// numbers its requests matches the numbers, one that does not at least the kind of answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace ov {

class LineExchange {
 public:
  // `device` names the far end in messages ("the simulated Nix"); each request waits at most
  // `answer_sec` for its answer; a line longer than `max_line` (line feed excluded) is refused.
  LineExchange(std::string device, double answer_sec, std::size_t max_line);

  // Drops what `port` holds, sends `request` and a line feed, and returns the first line
  // after it (without its line feed and a carriage return before it) that `belongs` to the
  // request. `word` names the request in messages. Throws SdkError "<device> did not answer
  // <word> within <answer_sec> s" and "<device>'s answer to <word> is too long"; the port's
  // own failures pass as std::system_error.
  std::string ask(SerialPort& port, std::string_view request, std::string_view word,
                  const std::function<bool(std::string_view line)>& belongs);

  // How many lines were dropped as not belonging to their request, since this was made.
  std::size_t dropped() const { return dropped_; }

 private:
  std::string device_;
  double answer_sec_;
  std::size_t max_line_;
  std::string pending_;
  std::size_t dropped_ = 0;
};

}  // namespace ov
