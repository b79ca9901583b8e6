// OVeXact, the eXact helper program: answers the client's framed requests on its standard
// input and output, one at a time, until its input ends or it is told to close.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/logging.h"
#include "hosts/exact1_host/exact1_protocol.h"
#include "hosts/exact1_host/helper_instrument.h"
#include "hosts/sim/scene.h"
#include "platform/parent_watch.h"
#include "runtime/framing.h"

namespace ov {

namespace {

namespace proto = exact1_protocol;

// End of input and a read error both come back as 0. A pipe may also deliver fewer bytes than
// asked for, so the count returned matters.
std::size_t read_input(char* buffer, std::size_t size) {
#ifdef _WIN32
  const int got = ::_read(0, buffer, static_cast<unsigned>(size));
#else
  const auto got = ::read(0, buffer, size);
#endif
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Flushes after every message, since buffered output would leave the client waiting for an answer
// already written. The flush is tried even after a short write, and either failure gives false.
bool write_bytes(const std::string& bytes) {
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  return std::fflush(stdout) == 0 && ok;
}

bool write_output(const Json& record) {
  return write_bytes(encode_frame(record));
}

// A helper that closed its output but still runs, reading nothing more.
[[noreturn]] void close_output_and_wait() {
  // Bytes still in the stdio buffer must go out before the descriptor under it is closed.
  std::fflush(stdout);
#ifdef _WIN32
  ::_close(1);
#else
  ::close(1);
#endif
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

Json spectra_record(const ConditionSpectra& spectra) {
  Json map = Json::object();
  for (const auto& [condition, spectrum] : spectra)
    map[condition] = spectrum;
  return map;
}

// Runs one operation and builds its success reply. Failures leave as exceptions, which
// ovexact_main turns into failure replies; close is handled there as well, because it also ends
// the loop.
Json answer(HelperInstrument& instrument, const std::string& op) {
  if (op == proto::CONNECT)
    return {{"ok", true}, {"identity", instrument.connect()}};
  if (op == proto::CALIBRATED)
    return {{"ok", true}, {"calibrated", instrument.calibrated()}};
  if (op == proto::MINUTES_LEFT)
    return {{"ok", true}, {"minutes", instrument.minutes_left()}};
  if (op == proto::CALIBRATE) {
    instrument.calibrate();
    return {{"ok", true}};
  }
  if (op == proto::ARM) {
    instrument.arm();
    return {{"ok", true}};
  }
  if (op == proto::DISARM) {
    instrument.disarm();
    return {{"ok", true}};
  }
  if (op == proto::ARMED)
    return {{"ok", true}, {"armed", instrument.armed()}};
  if (op == proto::POLL) {
    const auto reading = instrument.poll();
    // The "reading" member is present even without a press, as null, which read_reading turns into
    // nothing.
    return {{"ok", true}, {"reading", reading ? spectra_record(*reading) : Json()}};
  }
  // Not lost: an unknown operation says nothing about the instrument, and the helper goes on
  // serving.
  return {{"ok", false}, {"error", "unknown operation " + op}, {"lost", false}};
}

}  // namespace

// Returns 0 when the input ends or a close request was served, and 1 when the setup fails, a frame
// cannot be read or the output cannot be written.
int ovexact_main() {
#ifdef _WIN32
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
#endif
  // The helper holds the instrument: it must not outlive the host that started it.
  end_with_parent();
  configure_logging();
  const auto log = get_logger("OVeXact");
  const bool simulated = sim::simulated(SIM_EXACT1_NAME);
  std::unique_ptr<HelperInstrument> instrument;
  try {
    instrument = simulated ? simulated_exact1() : vendor_exact1();
  } catch (const std::exception& e) {
    log->error("cannot set up the instrument: {}", e.what());
    return 1;
  }
  log->info("OVeXact {} started ({})", OVEXACT_VERSION,
            simulated ? "simulated eXact" : "vendor library");
  // The greeting carries no "n" because it answers no request, and it must go out before the first
  // read.
  if (!write_output({{"ok", true}, {"ready", "OVeXact"}, {"version", OVEXACT_VERSION}}))
    return 1;
  for (;;) {
    std::optional<std::string> payload;
    try {
      // With length-prefixed frames, a bad one leaves no sure start for the next, so the helper
      // ends instead of reading on.
      payload = read_frame(read_input, proto::MAX_FRAME);
    } catch (const std::exception& e) {
      log->error("unreadable request: {}", e.what());
      return 1;
    }
    if (!payload)
      break;
    const auto request = proto::read_request(*payload);
    Json reply;
    HelperAnswer how = HelperAnswer::normal;
    if (!request) {
      // Without a readable request there is no number to repeat, so this reply goes out
      // unnumbered.
      reply = {{"ok", false}, {"error", "a request without an operation"}, {"lost", false}};
    } else {
      try {
        // Inside the try, so an exception thrown here also becomes a failure reply; how then stays
        // normal. It runs for close requests too.
        how = instrument->before(request->op);
        if (request->op == proto::CLOSE) {
          instrument->close();
          // Answered here because the break skips the common write below. The result of the write
          // is ignored since the helper ends either way.
          write_output(proto::numbered({{"ok", true}}, request->n));
          break;
        }
        reply = answer(*instrument, request->op);
      } catch (const HelperFailure& e) {
        // Must stand before the std::exception handler, which would also catch a HelperFailure and
        // drop its lost flag.
        reply = {{"ok", false}, {"error", e.what()}, {"lost", e.lost()}};
      } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}, {"lost", false}};
      }
      reply = proto::numbered(reply, request->n);
    }
    // The operation has already run by now; how changes only what the client gets to see of it.
    if (how == HelperAnswer::close_output) {
      close_output_and_wait();
    } else if (how == HelperAnswer::garbage) {
      // The frame itself is well formed, but its JSON is cut off, so the client's decoding fails
      // and not its framing.
      if (!write_bytes(frame_bytes("{\"ok\": tru")))
        return 1;
    } else if (!write_output(reply) || (how == HelperAnswer::twice && !write_output(reply))) {
      return 1;
    }
  }
  // After a close request this is the second call, so an instrument's close must bear being
  // repeated, and being called without a connect.
  instrument->close();
  log->info("OVeXact exiting");
  return 0;
}

}  // namespace ov

int main() {
  return ov::ovexact_main();
}
