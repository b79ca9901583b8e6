// The line protocol the simulated Nix speaks on its pseudo-terminal: the simulator's own,
// never a Nix's. The host sends one word a line ("ID", "CAL", "MEAS"); the device answers
// one line: "OK" and tab-separated key=value fields, or "NO" and the refusal's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosts/nix_host/nix_binding.h"

namespace ov::nix_sim {

// The longest line either side accepts, line feed excluded.
inline constexpr std::size_t MAX_LINE = 4096;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  bool ok = false;
  std::string refusal;  // the text after "NO"
  Fields fields;        // the fields after "OK"
};

// A reply line (without its line feed; a trailing carriage return is dropped), or nothing
// when the line is not a reply of this protocol.
std::optional<Reply> parse_reply(std::string_view line);
// The device an "ID" reply describes: name, serial, hw, fw, modes (comma-separated), tile.
// Throws SdkError when a field is missing.
NixDevice read_device(const Fields& fields);
// The spectra of a "MEAS" reply: one field per condition, 31 comma-separated numbers each.
// Throws SdkError naming what is wrong.
ConditionSpectra read_spectra(const Fields& fields);

// The device side: the reply lines, each ending in a line feed.
std::string ok_line(const Fields& fields = {});
std::string refusal_line(std::string_view text);
Fields device_fields(const NixDevice& device);
Fields spectra_fields(const ConditionSpectra& spectra);

}  // namespace ov::nix_sim
