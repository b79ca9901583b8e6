// The eXact helper protocol from both ends: the input is a stream of frames as the helper's
// output or the client's input would carry it; each payload is read as a helper's reply (with
// its number, identity, reading and flags) and as a client's request, whose number an answer
// carries back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/errors.h"
#include "fuzz_support.h"
#include "hosts/exact1_host/exact1_protocol.h"
#include "runtime/framing.h"

using ov::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = ov::exact1_protocol;
  std::size_t at = 0;
  const auto read_some = [&](char* buffer, std::size_t want) {
    const std::size_t n = std::min(want, size - at);
    std::memcpy(buffer, data + at, n);
    at += n;
    return n;
  };
  for (;;) {
    std::optional<std::string> payload;
    try {
      payload = ov::read_frame(read_some, p::MAX_FRAME);
    } catch (const ov::FrameTooLong&) {
      return 0;
    }
    if (!payload)
      return 0;
    if (const auto request = p::read_request(*payload)) {
      ov::fuzz_check(!request->n || *request->n >= 0, "a negative request number");
      const auto answer = p::read_reply(p::numbered(Json{{"ok", true}}, request->n).dump());
      ov::fuzz_check(answer && answer->n == request->n, "an answer lost its request's number");
    }
    const auto reply = p::read_reply(*payload);
    if (!reply)
      continue;
    ov::fuzz_check(reply->record.is_object(), "a reply that is not an object");
    (void)p::read_identity(reply->record);
    try {
      if (const auto reading = p::read_reading(reply->record)) {
        for (const auto& [condition, spectrum] : *reading) {
          ov::fuzz_check(spectrum.size() == p::SPECTRUM_SIZE, "a spectrum of the wrong size");
          for (const double v : spectrum)
            ov::fuzz_check(std::isfinite(v), "a value that is not finite");
        }
      }
    } catch (const ov::SdkError&) {
    }
    for (const char* key : {"armed", "calibrated"}) {
      try {
        (void)p::read_flag(reply->record, key);
      } catch (const ov::SdkError&) {
      }
    }
    try {
      ov::fuzz_check(std::isfinite(p::read_number(reply->record, "minutes")), "minutes not finite");
    } catch (const ov::SdkError&) {
    }
  }
}
