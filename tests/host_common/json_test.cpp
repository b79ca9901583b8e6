// The outgoing payload form.
#include "host_common/json.h"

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

}  // namespace
}  // namespace ov
