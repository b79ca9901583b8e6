// The line protocol the simulated Nix speaks on its pseudo-terminal: the simulator's own,
// never a Nix's. The host sends one word a line ("ID", "CAL", "MEAS"), followed by a blank and
// the request's number; the device answers one line: the request's number and a blank (when
// the request had one), then "OK" and tab-separated key=value fields, or "NO" and the
// refusal's text. The numbers let the host tell a late answer to an earlier request from the
// answer to its own.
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
  std::optional<long long> number;  // the number of the request answered, when given
  bool ok = false;
  std::string refusal;  // the text after "NO"
  Fields fields;        // the fields after "OK"
};

// A reply line (without its line feed; a trailing carriage return is dropped), or nothing
// when the line is not a reply of this protocol.
std::optional<Reply> parse_reply(std::string_view line);
// The number a reply line begins with, or nothing.
std::optional<long long> reply_number(std::string_view line);

struct Request {
  std::string word;
  std::optional<long long> number;
};
// A request line (without its line feed): its word, and its number when one follows.
Request read_request(std::string_view line);
// The request line (without its line feed) for `word` numbered `number`.
std::string request_line(std::string_view word, long long number);
// `reply` (a whole reply line) answering the request numbered `number`, when it had one.
std::string numbered_reply(const std::optional<long long>& number, const std::string& reply);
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
