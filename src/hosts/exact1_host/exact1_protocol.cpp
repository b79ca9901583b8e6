// Reading the messages of the client-helper protocol.
#include "hosts/exact1_host/exact1_protocol.h"

#include <cmath>

#include "base/errors.h"
#include "base/format.h"
#include "runtime/framing.h"

namespace ov::exact1_protocol {

namespace {

// A missing, negative, fractional or oversized number all give nothing, so callers cannot tell
// these cases apart.
std::optional<Number> read_n(const Json& object) {
  const auto n = object.find("n");
  if (n == object.end())
    return std::nullopt;
  // The upper bound is checked before the cast: 9223372036854775807 still fits a Number, while one
  // more would not and counts as missing.
  if (n->is_number_unsigned())
    return n->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
               ? std::optional<Number>(static_cast<Number>(n->get<std::uint64_t>()))
               : std::nullopt;
  // Covers integers stored as signed, which a negative one must be. A value such as 3.0 is held as
  // floating point and falls through to nothing.
  if (n->is_number_integer() && n->get<Number>() >= 0)
    return n->get<Number>();
  return std::nullopt;
}

}  // namespace

std::optional<Reply> read_reply(std::string_view payload) {
  auto json = decode_payload(payload);
  if (!json || !json->is_object())
    return std::nullopt;
  const auto ok = json->find("ok");
  if (ok == json->end() || !ok->is_boolean())
    return std::nullopt;
  Reply reply;
  reply.ok = ok->get<bool>();
  reply.n = read_n(*json);
  // A failure must say why: without a text "error" the whole payload is refused. A "lost" that is
  // missing or not a boolean only counts as false.
  if (!reply.ok) {
    const auto error = json->find("error");
    if (error == json->end() || !error->is_string())
      return std::nullopt;
    reply.error = error->get<std::string>();
    const auto lost = json->find("lost");
    reply.lost = lost != json->end() && lost->is_boolean() && lost->get<bool>();
  }
  // The move comes last because ok, error and lost are iterators into this object; they must not
  // be read after it.
  reply.record = std::move(*json);
  return reply;
}

std::map<std::string, std::string> read_identity(const Json& record) {
  std::map<std::string, std::string> identity;
  const auto it = record.find("identity");
  if (it == record.end() || !it->is_object())
    return identity;
  // Absent or non-text keys leave no entry, so callers must expect a partial or empty map. The map
  // sorts by key and does not keep the order of IDENTITY_KEYS.
  for (const char* key : IDENTITY_KEYS) {
    const auto value = it->find(key);
    if (value != it->end() && value->is_string())
      identity[key] = value->get<std::string>();
  }
  return identity;
}

std::optional<ConditionSpectra> read_reading(const Json& record) {
  const auto it = record.find("reading");
  // Null is the normal answer to a poll without a new press, so it is no error.
  if (it == record.end() || it->is_null())
    return std::nullopt;
  if (!it->is_object())
    throw SdkError("the eXact helper sent a reading that is not a map of conditions");
  ConditionSpectra spectra;
  for (const auto& [condition, values] : it->items()) {
    // Only the length of each spectrum is checked, not which conditions came: {"M0": [31 numbers]}
    // passes, 30 numbers throw, and an empty map gives an empty reading rather than nothing.
    if (!values.is_array() || values.size() != static_cast<std::size_t>(SPECTRUM_SIZE)) {
      throw SdkError(fmt::format("the eXact helper sent a {} spectrum that is not {} numbers",
                                 condition, SPECTRUM_SIZE));
    }
    Spectrum spectrum;
    for (const auto& value : values) {
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw SdkError("the eXact helper sent a value that is not a number for " + condition);
      spectrum.push_back(value.get<double>());
    }
    spectra.emplace_back(condition, std::move(spectrum));
  }
  return spectra;
}

bool read_flag(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_boolean())
    throw SdkError(fmt::format("the eXact helper's answer lacks {}", key));
  return it->get<bool>();
}

// Whole numbers pass too and are converted, so 480 reads as 480.0.
double read_number(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number() || !std::isfinite(it->get<double>()))
    throw SdkError(fmt::format("the eXact helper's answer lacks {}", key));
  return it->get<double>();
}

std::optional<Request> read_request(std::string_view payload) {
  const auto json = decode_payload(payload);
  if (!json || !json->is_object())
    return std::nullopt;
  const auto op = json->find("op");
  if (op == json->end() || !op->is_string())
    return std::nullopt;
  // A bad "n" does not refuse the request; it is still handled, and its answer then goes out
  // without a number.
  return Request{op->get<std::string>(), read_n(*json)};
}

Json request_record(const char* op, Number n) {
  return {{"op", op}, {"n", n}};
}

// Rebuilds the object member by member, inserting "n" right after "ok": {"ok": true, "armed":
// false} with 7 gains "n": 7 between the two. An answer without "ok" would get no number.
Json numbered(const Json& answer, std::optional<Number> n) {
  if (!n)
    return answer;
  Json out = Json::object();
  for (const auto& [key, value] : answer.items()) {
    out[key] = value;
    if (key == "ok")
      out["n"] = *n;
  }
  return out;
}

}  // namespace ov::exact1_protocol
