// A request and its own answer on a line-protocol serial port.
#include "hosts/common/line_exchange.h"

#include <chrono>

#include "base/errors.h"
#include "base/format.h"

namespace ov {

LineExchange::LineExchange(std::string device, double answer_sec, std::size_t max_line)
    : device_(std::move(device)), answer_sec_(answer_sec), max_line_(max_line) {}

std::string LineExchange::ask(SerialPort& port, std::string_view request, std::string_view word,
                              const std::function<bool(std::string_view line)>& belongs) {
  // What came since the last answer answers nothing that is still asked.
  char buffer[512];
  while (port.read(buffer, sizeof buffer, 0) > 0) {
  }
  pending_.clear();
  port.write(std::string(request) + "\n");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(answer_sec_);
  for (;;) {
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (belongs(line))
        return line;
      ++dropped_;
    }
    if (pending_.size() > max_line_)
      throw SdkError(fmt::format("{}'s answer to {} is too long", device_, word));
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0)
      throw SdkError(fmt::format("{} did not answer {} within {:g} s", device_, word, answer_sec_));
    pending_.append(buffer, port.read(buffer, sizeof buffer, left.count()));
  }
}

}  // namespace ov
