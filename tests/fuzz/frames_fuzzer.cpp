// Frames from the browser: the framing decoder and the JSON decoder on the raw bytes, then the
// same bytes as one command per line, framed and served by the real serve loop to the i1Pro
// host on its simulated instrument. Every reply must be a frame the browser accepts holding
// a JSON object with a boolean "ok". With OV_FUZZ_SHOW set, the replies are printed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "base/clock.h"
#include "displays/displays.h"
#include "fuzz_support.h"
#include "hosts/i1pro_host/i1pro_host.h"
#include "hosts/i1pro_host/simulated_i1pro.h"
#include "hosts/sim/simulated_instrument.h"
#include "runtime/channel.h"
#include "runtime/framing.h"
#include "runtime/protocol.h"
#include "runtime/serve.h"

namespace ov {
namespace {

// Time that passes only when the host sleeps or the loop waits.
class FuzzClock final : public Clock {
 public:
  double monotonic() const override { return now; }
  void sleep(double seconds) override { now += seconds; }
  std::string now_iso() const override { return "2026-01-01T00:00:00Z"; }
  double now = 1000.0;
};

// The browser's side of the pipes in memory. Reads come in uneven pieces, and every other
// poll reports nothing to read, so the loop's idle ticks run between messages.
class MemoryOs final : public ChannelOs {
 public:
  MemoryOs(std::string input, FuzzClock& clock) : input_(std::move(input)), clock_(clock) {}
  int dup(int fd) override { return fd + 100; }
  int dup2(int /*fd*/, int target) override { return target; }
  long read(int /*fd*/, void* buffer, std::size_t size) override {
    static constexpr std::size_t PIECES[] = {1, 3, 4096, 2};
    const std::size_t piece = PIECES[reads_++ % std::size(PIECES)];
    const std::size_t n = std::min({size, piece, input_.size() - at_});
    std::memcpy(buffer, input_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  long write(int /*fd*/, const void* data, std::size_t size) override {
    output.append(static_cast<const char*>(data), size);
    return static_cast<long>(size);
  }
  int poll_readable(int /*fd*/, int timeout_ms) override {
    if (polls_++ % 2 == 0)
      return 1;
    clock_.now += timeout_ms / 1000.0;
    return 0;
  }
  std::string output;

 private:
  std::string input_;
  FuzzClock& clock_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  std::size_t polls_ = 0;
};

// The i1Pro host with `displays` answered from a fixed inventory, so that nothing opens a
// connection to a window system.
class FuzzHost final : public Host {
 public:
  explicit FuzzHost(I1ProHostDeps deps) : inner_(std::move(deps)) {}
  void bind(SendFn send) override { inner_.bind(std::move(send)); }
  HandlerTable handlers() override {
    HandlerTable table = inner_.handlers();
    table["displays"] = [](const Json&) -> HandlerResult {
      return displays_reply(
          [] {
            DisplayEntry entry;
            entry.device = "HDMI-1";
            entry.name = "Fuzz";
            return std::vector<DisplayEntry>{entry};
          },
          "linux");
    };
    return table;
  }
  void idle_tick() override { inner_.idle_tick(); }
  void close(const Json& record) override { inner_.close(record); }
  std::optional<bool> calibrated_for(const std::string& type) override {
    return inner_.calibrated_for(type);
  }

 private:
  I1ProHost inner_;
};

void check_replies(const std::string& output) {
  std::size_t at = 0;
  const ReadSome from_output = [&](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, output.size() - at);
    std::memcpy(buffer, output.data() + at, n);
    at += n;
    return n;
  };
  while (const std::optional<std::string> payload = read_frame(from_output)) {
    fuzz_check(payload->size() <= MAX_HOST_FRAME_BYTES, "a reply larger than the browser takes");
    if (std::getenv("OV_FUZZ_SHOW") != nullptr)
      std::fprintf(stderr, "reply: %.300s\n", payload->c_str());
    const std::optional<Json> reply = decode_payload(*payload);
    fuzz_check(reply.has_value(), "a reply that is not JSON");
    fuzz_check(reply->is_object(), "a reply that is not an object");
    const auto ok = reply->find("ok");
    fuzz_check(ok != reply->end() && ok->is_boolean(), "a reply without a boolean ok");
  }
  fuzz_check(at == output.size(), "replies that end inside a frame");
}

// One colorimetry component for every run: loading it is the costly part of a first look.
std::shared_ptr<const Color> shared_color() {
  static const std::shared_ptr<const Color> color = load_color();
  return color;
}

}  // namespace
}  // namespace ov

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ::setenv(ov::ORIGINS_ENV, "*", 1);
  ov::fuzz_silence_loggers({"host_common", ov::I1PRO_HOST_NAME, "simulator", "display_patch"});
  ov::shared_color();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The raw bytes as the browser's stream: headers, payloads and a truncated tail.
  std::size_t at = 0;
  const ReadSome from_bytes = [&](char* buffer, std::size_t want) {
    const std::size_t n = std::min(want, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return n;
  };
  try {
    while (const std::optional<std::string> payload = read_frame(from_bytes)) {
      if (const std::optional<Json> value = decode_payload(*payload))
        (void)encode_compact(*value);
    }
  } catch (const FrameTooLong&) {
    // A header past the browser's limit ends the stream, as the channel treats it.
  }

  // One message per line, each framed with its own length, through the serve loop.
  std::string stream;
  for (const std::string_view line : fuzz_lines(bytes))
    stream += frame_bytes(line);

  FuzzClock clock;
  MemoryOs os(stream, clock);
  const Logger log = get_logger(I1PRO_HOST_NAME);
  I1ProHostDeps deps;
  deps.binding_factory = simulated_i1pro_factory(
      std::make_shared<sim::Simulation>(std::make_shared<sim::SceneSource>(), shared_color, clock));
  deps.clock = &clock;
  deps.color = shared_color;
  deps.log = log;
  FuzzHost host(std::move(deps));
  ServeOptions options;
  options.poll_sec = BUTTON_POLL_SEC;
  options.make_channel = [&os] { return std::make_unique<Channel>(os, ChannelFds{10, 11, 12}); };
  options.package_version = [] { return std::string("1.0.0"); };
  const int status = serve(host, I1PRO_HOST_NAME, I1PRO_HOST_VERSION, log,
                           {"ov-i1pro-host", std::string(EXTENSION_ORIGINS[0])}, options);
  fuzz_check(status == 0, "the serve loop ended with a failure status");
  check_replies(os.output);
  return 0;
}
