// The outgoing payload form.
#include "base/json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(EncodeCompact, WritesCompactAsciiWithShortestFloats) {
  Json record = Json::object();
  record["ok"] = true;
  record["cmd"] = "ping";
  record["e"] = "\u00e9";
  record["clef"] = "\U0001D11E";
  record["floats"] = Json::array({1.0, 0.1, 1e-05, 1e+16});
  record["n"] = 3;
  EXPECT_EQ(encode_compact(record), R"({"ok":true,"cmd":"ping","e":"\u00e9","clef":"\ud834\udd1e",)"
                                    R"("floats":[1.0,0.1,1e-05,1e+16],"n":3})");
}

TEST(EncodeCompact, TextsAndWholeNumbersAsTheLibraryEscapesThem) {
  // Texts as names and as values, on both sides of the plain-ASCII shortcut: each must come
  // out as the library's own escaping writes it.
  const std::string texts[] = {
      "",         "plain text", "quote \" in", "back\\slash", "tab\there", "line\nbreak",
      "\x01",     "\x1f",       "\x7f",        "~",           "caf\u00e9", "\U0001D11E",
      "\xff\xfe", "ab\xc3",     "\xe2\x82",    "/slash/",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string escaped =
        Json(text).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
    EXPECT_EQ(encode_compact(Json(text)), escaped);
    Json named = Json::object();
    named[text] = 1;
    EXPECT_EQ(encode_compact(named), "{" + escaped + ":1}");
  }
  EXPECT_EQ(encode_compact(
                Json::array({std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::uint64_t>::max(), 0, -7, false, nullptr})),
            "[-9223372036854775808,18446744073709551615,0,-7,false,null]");
}

TEST(EncodeCompact, FloatsTakeTheFewestDigitsThatReadBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {355.841819673402, "355.841819673402"},  // a longer form also reads back
      {2.517779544046383e+16, "2.517779544046383e+16"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {123.0, "123.0"},
      {0.0001, "0.0001"},
      {1.5e-05, "1.5e-05"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_compact(Json(c.value)), c.text);
  }
}

constexpr JsonLimits LIMITS{8, 100};

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// An array of `count` zeros: count + 1 values.
std::string zeros(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i)
    text += i == 0 ? "0" : ",0";
  return text + "]";
}

TEST(DecodeJson, GivesWhatTheLibraryParserGives) {
  // Order kept; a repeated name keeps its first place and takes its last value.
  const char* const documents[] = {
      R"({"z":1,"a":{"y":[1,2.5,"\u00e9"],"b":null},"m":true})",
      R"({"b":1,"a":2,"b":3})",
      R"({"k":{"x":1},"j":0,"k":[2],"k":"last","i":{"q":1,"q":2}})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":10,"j":11,"c":12})",
      R"([{"a":1,"a":2},[],{}])",
      R"(-0.0)",
      R"("\ud834\udd1e")",
      R"(18446744073709551615)",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const std::optional<Json> decoded = decode_json(text, LIMITS);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(encode_compact(*decoded), encode_compact(Json::parse(text)));
  }
}

TEST(DecodeJson, RefusesWhatIsNotJsonOrPassesTheLimits) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"", false},
      {R"({"a":)", false},
      {"[1] 2", false},
      {"\"\xff\"", false},
      {"1e999", false},
      {nested(8), true},
      {nested(9), false},
      {R"({"a":)" + nested(7) + "}", true},
      {R"({"a":)" + nested(8) + "}", false},
      {nested(10000), false},  // refused at once; nothing recurses
      {zeros(99), true},       // 100 values, the array included
      {zeros(100), false},
      {R"({"a":{"b":1,"c":2}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(decode_json(c.text, LIMITS).has_value(), c.readable);
  }
}

TEST(Excerpt, CutsLongInputToAShortPrefixOnACharacterBoundary) {
  const std::string full(MAX_EXCERPT_BYTES, 'a');
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(full), full);
  EXPECT_EQ(excerpt(full + "b"), full + "...");
  // A two-byte character across the cut is left out whole.
  std::string accents = "a";
  for (int i = 0; i < 40; ++i)
    accents += "\u00e9";
  EXPECT_EQ(excerpt(accents), accents.substr(0, MAX_EXCERPT_BYTES - 1) + "...");
  EXPECT_EQ(excerpt_json(Json::parse(R"({"a":[1,"\u00e9"]})")), "{\"a\":[1,\"\u00e9\"]}");
  EXPECT_EQ(excerpt_json(Json::parse(nested(100, "1"))),
            std::string(MAX_EXCERPT_BYTES, '[') + "...");
}

}  // namespace
}  // namespace ov
