// The simulated Nix's line protocol from both ends: each input line is read as a request (its
// word and number, written back the same) and as a device's reply line, the answer to "ID" and
// to "MEAS". Whatever the bytes, the reader gives a device or spectra of 31 finite values, or
// an SdkError, and what it reads writes back the same.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "fuzz_support.h"
#include "hosts/nix_host/nix_sim_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nix_sim = ov::nix_sim;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto line : ov::fuzz_lines(bytes)) {
    const auto request = nix_sim::read_request(line);
    if (request.number) {
      const auto again =
          nix_sim::read_request(nix_sim::request_line(request.word, *request.number));
      ov::fuzz_check(again.word == request.word && again.number == request.number,
                     "a numbered request written back does not read");
      ov::fuzz_check(
          nix_sim::reply_number(nix_sim::numbered_reply(request.number, "OK")) == request.number,
          "a numbered reply lost its number");
    }
    const auto reply = nix_sim::parse_reply(line);
    if (!reply)
      continue;
    if (!reply->ok) {
      ov::fuzz_check(!reply->refusal.empty(), "a refusal without a text");
      continue;
    }
    try {
      const auto device = nix_sim::read_device(reply->fields);
      const auto again = nix_sim::ok_line(nix_sim::device_fields(device));
      ov::fuzz_check(nix_sim::parse_reply(again.substr(0, again.size() - 1)).has_value(),
                     "a device written back does not read");
    } catch (const ov::SdkError&) {
    }
    try {
      const auto spectra = nix_sim::read_spectra(reply->fields);
      for (const auto& [condition, spectrum] : spectra) {
        ov::fuzz_check(spectrum.size() == 31, "a spectrum that is not 31 values");
        for (const double v : spectrum)
          ov::fuzz_check(std::isfinite(v), "a value that is not finite");
      }
    } catch (const ov::SdkError&) {
    }
  }
  return 0;
}
