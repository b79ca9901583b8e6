// The simulated Nix's line protocol: reading and writing its reply lines.
#include "hosts/nix_host/nix_sim_protocol.h"

#include <cmath>
#include <cstdlib>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"

namespace ov::nix_sim {

namespace {

// Turns device records and spectra into single text lines and back, for both ends of the simulated
// link. A request is a word and a number; a reply may repeat that number and then says NO with a
// text, or OK with key=value fields parted by tabs. Tabs and line ends inside a text become blanks
// on writing, since they would split the line on reading. Parsing yields plain fields first, and
// read_device and read_spectra then check their content and throw SdkError.
std::string clean(std::string_view text) {
  std::string out;
  for (const char c : text)
    out.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
  return out;
}

// The first match wins when a key is repeated. The pointer leads into `fields` and is good only as
// long as they are.
const std::string* field(const Fields& fields, const std::string& key) {
  for (const auto& [k, v] : fields) {
    if (k == key)
      return &v;
  }
  return nullptr;
}

// Only a missing key is an error; an empty value passes, as "tile=" must for a model without user
// calibration.
std::string required(const Fields& fields, const std::string& key) {
  const auto* value = field(fields, key);
  if (value == nullptr)
    throw SdkError("the simulated Nix's identity lacks " + key);
  return *value;
}

std::optional<double> number(std::string_view text) {
  const std::string copy(text);
  if (copy.empty() || copy.size() > 32)
    return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text has to be consumed, so "0.5x" fails, and so do "nan", "inf" and an overflow
  // such as "1e999".
  if (end != copy.c_str() + copy.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

// At most 18 digits are taken, which a long long holds, so stoll cannot overflow. "12 OK" gives
// 12; "12" alone, or a run of 19 digits, gives none because no blank follows.
std::optional<long long> reply_number(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && digits < 18 && line[digits] >= '0' && line[digits] <= '9')
    ++digits;
  if (digits == 0 || digits >= line.size() || line[digits] != ' ')
    return std::nullopt;
  return std::stoll(std::string(line.substr(0, digits)));
}

// No value means the line is not a well-formed reply; a refusal is a valid Reply with its text in
// `refusal`, never empty.
std::optional<Reply> parse_reply(std::string_view line) {
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.size() > MAX_LINE)
    return std::nullopt;
  Reply reply;
  reply.number = reply_number(line);
  if (reply.number)
    line.remove_prefix(line.find(' ') + 1);
  if (line == "NO" || line.starts_with("NO ")) {
    // A bare "NO" has two characters, and substr(3) on it would throw; the limit yields an empty
    // text instead.
    reply.refusal = trim(line.substr(std::min<std::size_t>(3, line.size())));
    if (reply.refusal.empty())
      reply.refusal = "refused";
    return reply;
  }
  if (line != "OK" && !line.starts_with("OK "))
    return std::nullopt;
  reply.ok = true;
  std::string_view rest = line.substr(std::min<std::size_t>(3, line.size()));
  while (!rest.empty()) {
    const std::size_t tab = rest.find('\t');
    const std::string_view item = rest.substr(0, tab);
    // Split at the first equals sign, so "a=b=c" is key "a" with value "b=c". An item without a
    // key or without the sign rejects the whole line.
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return std::nullopt;
    reply.fields.emplace_back(std::string(item.substr(0, equals)),
                              std::string(item.substr(equals + 1)));
    if (tab == std::string_view::npos)
      break;
    rest.remove_prefix(tab + 1);
  }
  return reply;
}

NixDevice read_device(const Fields& fields) {
  NixDevice device;
  device.name = required(fields, "name");
  device.serial = required(fields, "serial");
  device.hardware = required(fields, "hw");
  device.firmware = required(fields, "fw");
  device.modes = split_list(required(fields, "modes"), ',');
  device.tile_code = required(fields, "tile");
  return device;
}

ConditionSpectra read_spectra(const Fields& fields) {
  if (fields.empty())
    throw SdkError("the simulated Nix sent a reading without spectra");
  ConditionSpectra spectra;
  for (const auto& [condition, values] : fields) {
    Spectrum spectrum;
    std::string_view rest = values;
    while (true) {
      const std::size_t comma = rest.find(',');
      const auto value = number(rest.substr(0, comma));
      if (!value)
        throw SdkError("the simulated Nix sent a value that is not a number for " + condition);
      spectrum.push_back(*value);
      // Stops at the 32nd value instead of reading an overlong list to its end, so 40 values sent
      // are reported as 32.
      if (spectrum.size() > static_cast<std::size_t>(NIX_SPECTRUM_SIZE))
        break;
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
    if (spectrum.size() != static_cast<std::size_t>(NIX_SPECTRUM_SIZE)) {
      throw SdkError(fmt::format("the simulated Nix sent {} values for {} (a reading has {})",
                                 spectrum.size(), condition, NIX_SPECTRUM_SIZE));
    }
    spectra.emplace_back(condition, std::move(spectrum));
  }
  return spectra;
}

Request read_request(std::string_view line) {
  Request request;
  const std::size_t blank = line.find(' ');
  request.word = std::string(line.substr(0, blank));
  if (blank != std::string_view::npos) {
    const auto rest = line.substr(blank + 1);
    if (!rest.empty() && rest.size() <= 18 &&
        rest.find_first_not_of("0123456789") == std::string_view::npos) {
      request.number = std::stoll(std::string(rest));
    } else {
      // With no valid number after the blank, the whole line becomes the word: "measure x" is not
      // taken for "measure".
      request.word = std::string(line);
    }
  }
  return request;
}

std::string request_line(std::string_view word, long long number) {
  return fmt::format("{} {}", word, number);
}

std::string numbered_reply(const std::optional<long long>& number, const std::string& reply) {
  if (!number || reply.empty())
    return reply;
  return fmt::format("{} {}", *number, reply);
}

// Without fields the line is a bare "OK", which parse_reply accepts as a success with none.
std::string ok_line(const Fields& fields) {
  std::string line = "OK";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    line += i == 0 ? ' ' : '\t';
    line += clean(fields[i].first) + "=" + clean(fields[i].second);
  }
  return line + "\n";
}

std::string refusal_line(std::string_view text) {
  return "NO " + clean(text) + "\n";
}

// The keys have to match those read_device requires. Modes are joined with commas, so a mode's
// name cannot contain one.
Fields device_fields(const NixDevice& device) {
  return {{"name", device.name},
          {"serial", device.serial},
          {"hw", device.hardware},
          {"fw", device.firmware},
          {"modes", fmt::format("{}", fmt::join(device.modes, ","))},
          {"tile", device.tile_code}};
}

Fields spectra_fields(const ConditionSpectra& spectra) {
  Fields fields;
  for (const auto& [condition, spectrum] : spectra) {
    std::string values;
    for (std::size_t i = 0; i < spectrum.size(); ++i)
      values += fmt::format("{}{:.6f}", i == 0 ? "" : ",", spectrum[i]);
    fields.emplace_back(condition, values);
  }
  return fields;
}

}  // namespace ov::nix_sim
