// The outgoing payload form.
#include "base/json.h"

#include <limits>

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

}  // namespace
}  // namespace ov
