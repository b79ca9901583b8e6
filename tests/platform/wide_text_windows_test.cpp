// UTF-8 and UTF-16 conversion for the wide-character Windows calls.
#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

struct RoundTrip {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

TEST(WideText, RoundTripsValidText) {
  const RoundTrip cases[] = {
      {"empty", "", L""},
      {"ascii", "C:\\Lumaro\\lib.dll", L"C:\\Lumaro\\lib.dll"},
      {"two and three bytes", "J\xC3\xBCrgen \xE2\x82\xAC", L"J\u00FCrgen \u20AC"},
      // U+1F3A8 lies outside the BMP: one four-byte sequence, a surrogate pair in UTF-16.
      {"outside the BMP", "a\xF0\x9F\x8E\xA8z", std::wstring{L'a', 0xD83C, 0xDFA8, L'z'}},
      {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wide_text(c.utf8), c.utf16);
    EXPECT_EQ(exact_wide_text(c.utf8), c.utf16);
    EXPECT_EQ(utf8_text(c.utf16), c.utf8);
  }
}

TEST(WideText, InvalidUtf8IsReplacedOrRefused) {
  const std::string cases[] = {
      "a\xFFz",              // a byte that never starts a sequence
      "a\xC3",               // a sequence cut short at the end
      "a\xC0\xAFz",          // an overlong form of '/'
      "a\xED\xA0\x80z",      // an encoded surrogate
      "a\xF4\x90\x80\x80z",  // beyond U+10FFFF
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::wstring wide = wide_text(text);
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(wide.front(), L'a');
    EXPECT_NE(wide.find(L'\uFFFD'), std::wstring::npos);
    EXPECT_EQ(exact_wide_text(text), std::nullopt);
  }
}

TEST(WideText, UnpairedSurrogateBecomesReplacementCharacter) {
  EXPECT_EQ(utf8_text(std::wstring{L'a', 0xD83C, L'z'}), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_text(std::wstring{0xDFA8}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ov
