// The framed protocol between the eXact host's client and its helper program OVeXact, our own:
// each message is one native-messaging frame (a 4-byte little-endian length, then JSON). The
// client sends {"op": <operation>, "n": <the request's number>}, numbering its requests 1, 2,
// 3 ...; the helper answers each request with one frame that repeats its number,
// {"ok": true, "n": ..., ...} or {"ok": false, "n": ..., "error": <text>, "lost": <true when
// the instrument or the helper's hold on it is gone>}. An answer whose number is not the
// request's is a fault of the helper: the client ends it. On start, before any request, the
// helper sends {"ok": true, "ready": "OVeXact", "version": <its version>}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "readings/readings.h"

namespace ov::exact1_protocol {

// The frames either side accepts at most.
inline constexpr std::size_t MAX_FRAME = 64 * 1024;
inline constexpr int SPECTRUM_SIZE = 31;

// The operations, as the "op" member names them.
inline constexpr const char* CONNECT = "connect";
inline constexpr const char* CALIBRATED = "calibrated";
inline constexpr const char* MINUTES_LEFT = "minutes_left";
inline constexpr const char* CALIBRATE = "calibrate";
inline constexpr const char* ARM = "arm";
inline constexpr const char* DISARM = "disarm";
inline constexpr const char* ARMED = "armed";
inline constexpr const char* POLL = "poll";
inline constexpr const char* CLOSE = "close";

// The identity keys connect answers with, in the order the host reads them.
inline constexpr const char* IDENTITY_KEYS[] = {"SpectralSetNames", "ModelName",
                                                "SerialNumber",     "Firmware",
                                                "MeasurementArea",  "CalibrationStandard"};

// A request's or answer's number: a whole number from 0 up.
using Number = std::int64_t;

struct Reply {
  bool ok = false;
  std::optional<Number> n;  // the number of the request answered; nothing when missing
  std::string error;        // when not ok
  bool lost = false;        // when not ok: the instrument or the helper's hold on it is gone
  Json record;              // the whole reply object
};

// A helper's reply payload, or nothing when it is not a reply of this protocol (not JSON, not
// an object, no boolean "ok", a failure without a text "error").
std::optional<Reply> read_reply(std::string_view payload);
// The identity of a connect reply: each of IDENTITY_KEYS that is a text; others are left out.
std::map<std::string, std::string> read_identity(const Json& record);
// The reading of a poll reply: nothing for null or a missing "reading"; otherwise condition
// -> 31 finite numbers in the helper's order. Throws SdkError for anything else.
std::optional<ConditionSpectra> read_reading(const Json& record);
// A boolean or number member of a reply; throws SdkError when it is missing or of another type.
bool read_flag(const Json& record, const char* key);
double read_number(const Json& record, const char* key);

struct Request {
  std::string op;
  std::optional<Number> n;  // nothing when the request carries no number
};

// A client's request payload, or nothing when it has no text "op". A "n" that is not a whole
// number from 0 up counts as missing.
std::optional<Request> read_request(std::string_view payload);
// The payload of a request and of an answer with their numbers.
Json request_record(const char* op, Number n);
// `answer` with the number of the request it answers (when that had one) after "ok".
Json numbered(const Json& answer, std::optional<Number> n);

}  // namespace ov::exact1_protocol
