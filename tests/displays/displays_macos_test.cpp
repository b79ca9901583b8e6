// macOS display enumeration: ioreg listings, profile descriptions, attribute matching, and
// the whole enumeration against the CoreGraphics stand-in library.
#include "displays/displays_macos.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "platform/sha1.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Appends the value most significant byte first, the byte order ICC profiles use: 0x01020304
// becomes 01 02 03 04. The v2_desc, v4_mluc and profile builders depend on this order for their
// counts, sizes and offsets.
void put32(Bytes& b, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0})
    b.push_back((v >> shift) & 0xFF);
}
// Copies the characters as they are, with no length, padding or terminator. A tag signature or
// language code must therefore be exactly four characters, or the fields after it shift.
void put(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}

// A profile: a 128-byte header, the tag table, then the tags' data in order.
Bytes profile(const std::vector<std::pair<std::string, Bytes>>& tags) {
  // Offsets count from the start of the profile. The data begins after the 128-byte header, the
  // 4-byte count and 12 bytes for each tag, so at 144 with one tag and 156 with two. The data
  // follows without padding, which is why each offset is the previous one plus the previous size.
  Bytes p(128, 0);
  put32(p, static_cast<std::uint32_t>(tags.size()));
  std::uint32_t offset = 132 + 12 * static_cast<std::uint32_t>(tags.size());
  for (const auto& [signature, data] : tags) {
    put(p, signature);
    put32(p, offset);
    put32(p, static_cast<std::uint32_t>(data.size()));
    offset += static_cast<std::uint32_t>(data.size());
  }
  // The same order as the table loop is required here, since the offsets already written assume
  // it.
  for (const auto& tag : tags)
    p.insert(p.end(), tag.second.begin(), tag.second.end());
  return p;
}

// An ICC v2 textDescriptionType whose count includes the terminating zero.
Bytes v2_desc(const std::string& text) {
  // For "Studio Display" the count is 15 and the tag takes 31 bytes: 4 for the type, 4 reserved, 4
  // for the count, 15 for the text with its zero, and 4 for the empty Unicode part. The truncation
  // cases in MissingOrUnreadable rely on this layout.
  Bytes t;
  put(t, "desc");
  put32(t, 0);
  put32(t, static_cast<std::uint32_t>(text.size() + 1));
  put(t, text);
  t.push_back(0);
  put32(t, 0);  // no Unicode description
  return t;
}

// An ICC v4 multiLocalizedUnicodeType with records of UTF-16BE code units.
Bytes v4_mluc(const std::vector<std::pair<std::string, std::u16string>>& records) {
  Bytes t;
  put(t, "mluc");
  put32(t, 0);
  put32(t, static_cast<std::uint32_t>(records.size()));
  // The size of one record: a 4-byte language and country code, a 4-byte length and a 4-byte
  // offset.
  put32(t, 12);
  // Unlike the offsets in the profile's tag table, these count from the start of the tag. With two
  // records the first text is at 16 + 24 = 40. Lengths are in bytes, so a text of 8 code units
  // takes 16 and the next one starts at 56.
  std::uint32_t offset = 16 + 12 * static_cast<std::uint32_t>(records.size());
  for (const auto& [language, text] : records) {
    put(t, language);
    put32(t, static_cast<std::uint32_t>(text.size() * 2));
    put32(t, offset);
    offset += static_cast<std::uint32_t>(text.size() * 2);
  }
  for (const auto& record : records) {
    for (const char16_t unit : record.second) {
      t.push_back(unit >> 8);
      t.push_back(unit & 0xFF);
    }
  }
  return t;
}

TEST(IccDescription, VersionTwoAndFour) {
  EXPECT_EQ(icc_description(profile({{"desc", v2_desc("Studio Display")}})), "Studio Display");
  // The first record whatever its language; other tags and other desc types are passed over.
  const Bytes v4 =
      profile({{"cprt", v2_desc("Copyright")},
               {"desc", Bytes{'t', 'e', 'x', 't', 0, 0, 0, 0}},
               {"desc", v4_mluc({{"frFR", u"\u00C9cran \U0001F5A5"}, {"enUS", u"Screen"}})}});
  // The monitor symbol is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8
  // sequence, not as two separately encoded halves. The literals are split because a hex escape
  // takes in every hex digit after it, and the "c" of "cran" would count as one.
  EXPECT_EQ(icc_description(v4),
            "\xC3\x89"
            "cran \xF0\x9F\x96\xA5");
  // 0xE9 on its own is not valid UTF-8, so it is expected as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(icc_description(profile({{"desc", v2_desc("Caf\xE9")}})), "Caf\xEF\xBF\xBD");
  // An unpaired high surrogate becomes one U+FFFD, and the "b" after it must survive rather than
  // be consumed as the missing low half.
  EXPECT_EQ(icc_description(profile({{"desc", v4_mluc({{"enUS",
                                                        u"a\xD800"
                                                        "b"}})}})),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(IccDescription, MissingOrUnreadable) {
  const Bytes good = profile({{"desc", v2_desc("Studio Display")}});
  EXPECT_EQ(icc_description(profile({{"wtpt", Bytes(20, 0)}})), "");
  // The tag count occupies bytes 128 to 131, so 130 bytes end in the middle of it.
  EXPECT_EQ(icc_description(Bytes(130, 0)), "");
  // The single table entry spans bytes 132 to 143; a cut at 140 removes its size field.
  EXPECT_EQ(icc_description(Bytes(good.begin(), good.begin() + 140)), "");  // table cut short
  // The profile is 175 bytes long and the tag starts at 144. Dropping 20 leaves 11 bytes of the
  // tag, one short of the end of its text count.
  EXPECT_EQ(icc_description(Bytes(good.begin(), good.end() - 20)), "");     // text count unreadable
  Bytes huge = good;
  // The count is big-endian, so its low byte is the fourth one. The announced table would run far
  // past the end of the data, yet the entry that is there must still be found.
  huge[128 + 3] = 0xFF;  // 255 tags announced, one present
  EXPECT_EQ(icc_description(huge), "Studio Display");
}

// Four blocks that give three records. The equals sign after the key appears with spaces, without
// them and followed by a line break, and the last block stops inside a quoted value. The fixture
// also serves this text as ioreg's output, so a change here affects the enumeration tests as well.
const std::string LISTING =
    std::string(
        "+-o AppleCLCD2  <class AppleCLCD2, id 0x1000007d2, registered, matched, active>\n"
        "    {\n"
        "      \"IOMFBBrightnessLevel\" = 65536\n"
        "      \"DisplayAttributes\" = {\"SupportsSuspend\"=No,\"ProductAttributes\"={"
        "\"ManufacturerID\"=\"AUS\",\"YearOfManufacture\"=2019,\"SerialNumber\"=16843009,"
        "\"ProductName\"=\"PA27AC\",\"AlphanumericSerialNumber\"=\"L9LMQS000123\","
        "\"LegacyManufacturerID\"=1552,\"ProductID\"=10114,\"WeekOfManufacture\"=12},"
        "\"NativeFormatHorizontalPixels\"=3840,\"NativeFormatVerticalPixels\"=2160}\n"
        "    }\n"
        "+-o AppleCLCD2  <class AppleCLCD2, id 0x1000007d3>\n"
        "      \"DisplayAttributes\"={\"ProductAttributes\"={\"ProductName\"=\"\",\"Legacy\"=1}}\n"
        "      \"DisplayAttributes\" =\n {\"ProductAttributes\"={\"ManufacturerID\"=\"DEL\","
        "\"ProductName\"=\"Caf") +
    "\xE9" +
    "\",\"ProductID\"=-5,\"LegacyManufacturerID\"=4268,\"NativeFormatHorizontalPixels\"=0,"
    "\"YearOfManufacture\"=\"unknown\"},\"YearOfManufacture\"=2021}\n"
    "      \"DisplayAttributes\" = {\"ProductAttributes\"={\"ProductID\"=7,\"ProductName\"=\"Cut";

TEST(DisplayAttributesListing, NestedBlocksInOrder) {
  const auto records = parse_display_attributes(LISTING);
  ASSERT_EQ(records.size(), 3u);
  const DisplayAttributes& a = records[0];
  EXPECT_EQ(a.model, "PA27AC");
  EXPECT_EQ(a.manufacturer, "AUS");
  // The text serial comes from AlphanumericSerialNumber and the numeric one from SerialNumber;
  // matching uses the number. Likewise the manufacturer is the letters in ManufacturerID, while
  // the vendor code is the LegacyManufacturerID number.
  EXPECT_EQ(a.serial, "L9LMQS000123");
  EXPECT_EQ(a.serial_number, 16843009);
  EXPECT_EQ(a.product_code, 10114);
  EXPECT_EQ(a.vendor_code, 1552);
  EXPECT_EQ(a.year, 2019);
  EXPECT_EQ(a.week, 12);
  EXPECT_EQ(a.native, (Size{3840, 2160}));
  // The block with an empty name and no product id is skipped. In the next, the raw byte is
  // still there (decoding is the reader's job), a text value does not count as a number, and
  // a horizontal size of 0 means no native size.
  const DisplayAttributes& b = records[1];
  EXPECT_EQ(b.model, "Caf\xE9");
  EXPECT_EQ(b.product_code, -5);
  // The inner YearOfManufacture is the text "unknown", so the search has to go on to the numeric
  // one outside ProductAttributes.
  EXPECT_EQ(b.year, 2021);
  EXPECT_EQ(b.serial, "");
  EXPECT_EQ(b.serial_number, std::nullopt);
  EXPECT_EQ(b.week, std::nullopt);
  EXPECT_EQ(b.native, std::nullopt);
  // A block without its closing brace runs to the end of the listing.
  EXPECT_EQ(records[2].product_code, 7);
  // The name has no closing quote and so yields no value. The product id alone is enough to keep
  // the record.
  EXPECT_EQ(records[2].model, "");

  // Sizes an int cannot hold are no native size (not a negative or wrapped one).
  for (const char* size :
       {"\"NativeFormatHorizontalPixels\"=3000000000,\"NativeFormatVerticalPixels\"=1080",
        "\"NativeFormatHorizontalPixels\"=1920,\"NativeFormatVerticalPixels\"=4294968376",
        "\"NativeFormatHorizontalPixels\"=-1920,\"NativeFormatVerticalPixels\"=1080"}) {
    // The second size is 2^32 + 1080, which would pass for a plausible 1080 if cut to 32 bits. The
    // ProductID keeps the record in the result, so the missing size can be checked on it.
    const auto wide = parse_display_attributes(
        std::string("\"DisplayAttributes\" = {\"ProductID\"=1,") + size + "}");
    ASSERT_EQ(wide.size(), 1u) << size;
    EXPECT_EQ(wide[0].native, std::nullopt) << size;
  }
}

TEST(DisplayAttributesMatching, Rules) {
  const auto record = [](std::optional<std::int64_t> serial_number) {
    DisplayAttributes r;
    r.serial_number = serial_number;
    r.product_code = 20;
    r.vendor_code = 10;
    return r;
  };
  const DisplayAttributes first = record(1), second = record(2), unserialled = record({});
  using Records = std::vector<DisplayAttributes>;
  // The expected value is an index into the records, not a display number. Every record has vendor
  // 10 and product 20, so vendor 11 in a case stands for a display whose numbers do not match.
  const struct {
    Records records;
    std::uint32_t vendor, model, serial;
    std::size_t online;
    std::optional<std::size_t> expected;
  } cases[] = {
      {{first, second}, 10, 20, 2, 2, 1},  // told apart by the serial
      {{first, second}, 10, 20, 1, 2, 0},
      {{first, second}, 10, 20, 3, 2, std::nullopt},
      {{unserialled, second}, 10, 20, 2, 2, 0},  // no serial: the first display matches
      {{first}, 10, 20, 99, 2, 0},               // the only record: the serial is not looked at
      {{first}, 11, 20, 1, 1, 0},                // the only record for the only display
      {{first}, 11, 20, 1, 2, std::nullopt},
      {{}, 10, 20, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_display_attributes(c.records, c.vendor, c.model, c.serial, c.online),
              c.expected);
  }
}

TEST(PnpId, ManufacturerAndFourHexDigits) {
  // 291 is 0x123 and is padded to four digits. Four is a minimum width: the five digits of 0x1A2B3
  // in the next case are kept. Accepted codes run from 1 to 0xFFFFFFFF.
  EXPECT_EQ(pnp_id("AUS", 291), "AUS0123");
  EXPECT_EQ(pnp_id("DEL", 0x1A2B3), "DEL1A2B3");
  EXPECT_EQ(pnp_id("AUS", 0), "");
  EXPECT_EQ(pnp_id("DEL", -5), "");  // not "DELFFFFFFFFFFFFFFFB"
  EXPECT_EQ(pnp_id("DEL", 0xFFFFFFFFLL), "DELFFFFFFFF");
  EXPECT_EQ(pnp_id("DEL", 0x100000000LL), "");  // not a product code of the system's
  EXPECT_EQ(pnp_id("AUS", std::nullopt), "");
  EXPECT_EQ(pnp_id("", 291), "");
}

// Writes an executable shell script.
fs::path script(const fs::path& path, const std::string& body) {
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before anyone runs the script. An existing file is replaced.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading the same path again yields the same library instance, so what configure_ sets here
    // is seen by code that loads it through system_. Holding the handle also keeps that state in
    // place between calls.
    handle_ = ::dlopen(OV_MACOS_STANDIN, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    configure_ = reinterpret_cast<void (*)(const char*)>(::dlsym(handle_, "ov_standin_configure"));
    live_ = reinterpret_cast<long (*)()>(::dlsym(handle_, "ov_standin_live_objects"));
    std::ofstream(dir_.path() / "listing.txt", std::ios::binary) << LISTING;
    system_.core_graphics = OV_MACOS_STANDIN;
    system_.core_foundation = OV_MACOS_STANDIN;
    // The script ignores its arguments and prints listing.txt afresh on each run, so a test can
    // change the records by rewriting that file.
    system_.ioreg =
        script(dir_.path() / "ioreg", "exec cat '" + (dir_.path() / "listing.txt").string() + "'")
            .string();
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp fails, and then there is no handle to close.
    if (handle_ != nullptr)
      ::dlclose(handle_);
  }
  void* handle_ = nullptr;
  void (*configure_)(const char*) = nullptr;
  long (*live_)() = nullptr;
  TempDir dir_;
  DarwinSystem system_;
};

std::string hex(const Bytes& bytes) {
  std::string text;
  for (auto b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

TEST_F(StandIn, EnumeratesTheVirtualDisplays) {
  const Bytes v2 = profile({{"desc", v2_desc("PA27AC Calibrated")}});
  const Bytes unnamed = profile({{"wtpt", Bytes(20, 0)}});
  const Json config = {{"displays",
                        {
                            // A scaled mode: 6720 x 3780 pixels rendered for a 3840 x 2160 panel.
                            {{"id", 1},
                             {"vendor", 1552},
                             {"model", 10114},
                             {"serial", 16843009},
                             {"main", true},
                             {"bounds", {0, 0, 3360, 1890}},
                             {"mode", {6720, 3780, 3360, 1890}},
                             {"icc", hex(v2)}},
                            // The second record (vendor 4268) matches nothing; bounds with halves.
                            {{"id", 2},
                             {"vendor", 4268},
                             {"model", 1},
                             {"serial", 0},
                             {"bounds", {3360.5, -1.5, 1920, 1080}},
                             {"mode", {1920, 1080, 1920, 1080}},
                             {"icc", hex(unnamed)}},
                            // No mode, a colour space without ICC data.
                            {{"id", 69733378},
                             {"vendor", 1},
                             {"model", 77},
                             {"serial", 31337},
                             {"bounds", {0, 1890, 800, 600}},
                             {"mode", nullptr}},
                        }}};
  configure_(config.dump().c_str());
  const auto entries = displays_darwin(system_);
  // Checked after the call has returned, when the entries hold plain values and nothing should
  // still be retained.
  EXPECT_EQ(live_(), 0) << "every copied object is released";
  ASSERT_EQ(entries.size(), 3u);
  // Comparing the encoded text pins the key order and number format as well as the values. The
  // scale is 6720 / 3360 = 2.0, the bounds are given in pixels, and 10114 is 0x2782, hence
  // AUS2782. The framebuffer differs from the native 3840 x 2160, so the display counts as
  // resampled.
  EXPECT_EQ(encode_compact(entries[0].to_json()),
            R"({"device":"1","adapter":"","name":"PA27AC","manufacturer":"AUS","model":"PA27AC",)"
            R"("serial":"L9LMQS000123","product_code":10114,"year":2019,"pnp_id":"AUS2782",)"
            R"("icc_profile":"PA27AC Calibrated","icc_sha1":")" +
                sha1_hex(v2) +
                R"(","bounds":{"x":0,"y":0,"width":6720,"height":3780},"scale":2.0,)"
                R"("framebuffer":{"width":6720,"height":3780},"native":{"width":3840,)"
                R"("height":2160},"resampled":true,"primary":true})");
  // Without a record the name is built from the id, a serial of 0 becomes empty text, and the
  // unknown native size leaves resampled false. The profile has no description, but its bytes are
  // still hashed. The origin 3360.5, -1.5 becomes 3360, -2: truncation would give -1, and rounding
  // halves away from zero would give 3361.
  EXPECT_EQ(encode_compact(entries[1].to_json()),
            R"({"device":"2","adapter":"","name":"display 2","manufacturer":"","model":"",)"
            R"("serial":"","product_code":1,"year":null,"pnp_id":"","icc_profile":"",)"
            R"("icc_sha1":")" +
                sha1_hex(unnamed) +
                R"(","bounds":{"x":3360,"y":-2,"width":1920,"height":1080},"scale":1.0,)"
                R"("framebuffer":{"width":1920,"height":1080},"native":null,)"
                R"("resampled":false,"primary":false})");
  EXPECT_EQ(entries[2].device, "69733378");
  // No record matches this display either, so its numeric serial is shown in decimal and its model
  // number serves as the product code.
  EXPECT_EQ(entries[2].serial, "31337");
  EXPECT_EQ(entries[2].product_code, 77);
  EXPECT_EQ(entries[2].framebuffer, std::nullopt);
  // With no mode there is nothing to divide, so the scale falls back to 1.0 and the bounds keep
  // their size.
  EXPECT_EQ(entries[2].scale, 1.0);
  EXPECT_EQ(entries[2].icc_profile, "");
  EXPECT_EQ(entries[2].icc_sha1, "");
  EXPECT_EQ(entries[2].bounds, (Rect{0, 1890, 800, 600}));
}

TEST_F(StandIn, NativeModeAndTheStrayByte) {
  // One record for the only display: used although its numbers differ.
  std::ofstream(dir_.path() / "listing.txt", std::ios::binary)
      << "\"DisplayAttributes\" = {\"ProductName\"=\"Caf\xE9\",\"ProductID\"=1,"
         "\"NativeFormatHorizontalPixels\"=1920,\"NativeFormatVerticalPixels\"=1080}";
  configure_(R"({"displays":[{"id":4,"vendor":9,"model":9,"bounds":[0,0,1920,1080],
                 "mode":[1920,1080,1920,1080],"color_space":false}]})");
  const auto entries = displays_darwin(system_);
  ASSERT_EQ(entries.size(), 1u);
  // The parser keeps the raw byte, as NestedBlocksInOrder shows; by the time it reaches an entry
  // it must be valid UTF-8.
  EXPECT_EQ(entries[0].name, "Caf\xEF\xBF\xBD");
  // The record's product id wins over the model number 9 that CoreGraphics reports.
  EXPECT_EQ(entries[0].product_code, 1);
  EXPECT_EQ(entries[0].scale, 1.0);
  EXPECT_FALSE(entries[0].resampled);
  EXPECT_EQ(entries[0].icc_sha1, "");
  EXPECT_EQ(live_(), 0);
}

TEST_F(StandIn, IoregFromTheSearchPathThenNothing) {
  configure_(R"({"displays":[{"id":1,"vendor":1552,"model":10114,"serial":16843009,
                 "bounds":[0,0,10,10]}]})");
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  // The moved script still works because it names listing.txt by its absolute path. The configured
  // path then points at nothing, which forces the lookup through PATH.
  fs::rename(system_.ioreg, bin / "ioreg");
  system_.ioreg = (dir_.path() / "missing-ioreg").string();
  // Copied into a string because setenv may invalidate the pointer getenv returned. The test's
  // directory goes in front, so its script is found before a real ioreg.
  const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  EXPECT_EQ(ioreg_display_attributes(system_).size(), 3u);
  EXPECT_EQ(displays_darwin(system_)[0].model, "PA27AC");

  // Both too slow: no records, identity from CoreGraphics only.
  script(bin / "ioreg", "exec sleep 30");
  // The configured path and the search path now lead to the same slow script, so neither attempt
  // can finish within the limit. Its exec replaces the shell, so the process started is the sleep
  // itself and has no child that could outlive it.
  system_.ioreg = (bin / "ioreg").string();
  system_.ioreg_time_limit = 200ms;
  const auto entries = displays_darwin(system_);
  ::setenv("PATH", saved_path.c_str(), 1);
  // PATH is restored before this assertion, which leaves the test on failure and would otherwise
  // pass the changed value on to later tests.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "display 1");
  // The number from CoreGraphics, where a matched record would have given L9LMQS000123. The year
  // has no such substitute and stays empty.
  EXPECT_EQ(entries[0].serial, "16843009");
  EXPECT_EQ(entries[0].product_code, 10114);
  EXPECT_EQ(entries[0].year, std::nullopt);
}

TEST_F(StandIn, IccBytesOfADisplay) {
  configure_(R"({"displays":[{"id":7,"bounds":[0,0,1,1],"icc":"0102ff"},
                 {"id":8,"bounds":[0,0,1,1],"color_space":false}]})");
  // Three bytes are no readable profile; they come back unchanged because this call does not
  // interpret them.
  EXPECT_EQ(darwin_icc_bytes(system_, 7), (Bytes{1, 2, 0xFF}));
  EXPECT_TRUE(darwin_icc_bytes(system_, 8).empty());
  EXPECT_EQ(live_(), 0);
}

TEST_F(StandIn, MissingFrameworkFailsTheCommand) {
  system_.core_graphics = "/nonexistent/CoreGraphics.framework/CoreGraphics";
  const Json reply = displays_reply([&] { return displays_darwin(system_); }, "darwin");
  EXPECT_TRUE(reply["displays"].empty());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // loader's own explanation may follow and differs between systems.
  EXPECT_EQ(reply["note"].get<std::string>().rfind(
                "SdkError: cannot load /nonexistent/CoreGraphics.framework/CoreGraphics", 0),
            0u);
  // The library loads this time, so the error comes from listing the displays. It must be thrown,
  // not taken for a system with no displays.
  configure_(R"({"list_error":1001,"displays":[]})");
  system_.core_graphics = OV_MACOS_STANDIN;
  EXPECT_THROW(displays_darwin(system_), SdkError);
}

}  // namespace
}  // namespace ov
