// The display entry, the EDID parser, the resampling rule and the displays reply.
#include "displays/displays.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/errors.h"
#include "edid_fixture.h"
#include "platform/sha1.h"

namespace ov {
namespace {

using testing::EdidBuilder;

TEST(ParseEdid, ReadsEveryFieldOfAFullBlock) {
  const auto bytes = EdidBuilder()
                         .vendor(0x10, 0xAC)
                         .product(0xA0B1)
                         .serial_number(0x01020304)
                         .week_year(12, 36)
                         .timing(3840, 2160)
                         .name("XY27Q")
                         .serial("ABC123")
                         .bytes();
  const auto edid = parse_edid(bytes);
  ASSERT_TRUE(edid);
  EXPECT_EQ(edid->manufacturer, "DEL");
  EXPECT_EQ(edid->product_code, 0xA0B1);
  EXPECT_EQ(edid->serial_number, 0x01020304u);
  EXPECT_EQ(edid->week, 12);
  EXPECT_EQ(edid->year, 2026);
  EXPECT_EQ(edid->model, "XY27Q");
  EXPECT_EQ(edid->serial, "ABC123");
  EXPECT_EQ(edid->native, (Size{3840, 2160}));
}

TEST(ParseEdid, ManufacturerLetters) {
  const struct {
    std::uint8_t high, low;
    const char* letters;
  } cases[] = {
      {0x4C, 0x2D, "SAM"}, {0x06, 0xAF, "AUO"},
      {0x10, 0xAC, "DEL"}, {0x90, 0xAC, "DEL"},  // bit 15 is ignored
      {0x00, 0x00, "@@@"},
  };
  for (const auto& c : cases) {
    const auto edid = parse_edid(EdidBuilder().vendor(c.high, c.low).bytes());
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->manufacturer, c.letters) << int(c.high) << " " << int(c.low);
  }
}

TEST(ParseEdid, NotAnEdid) {
  auto block = EdidBuilder().vendor(0x10, 0xAC).name("X").bytes();
  EXPECT_FALSE(parse_edid(std::span(block).first(127)));
  for (const int i : {0, 1, 7}) {
    auto wrong = block;
    wrong[i] ^= 0x01;
    EXPECT_FALSE(parse_edid(wrong)) << "header byte " << i;
  }
  EXPECT_FALSE(parse_edid({}));
  // An extension block may follow: only the base block is read.
  block.resize(256, 0xEE);
  ASSERT_TRUE(parse_edid(block));
  EXPECT_EQ(parse_edid(block)->model, "X");
}

TEST(ParseEdid, SerialTextNumberOrNothing) {
  const struct {
    bool descriptor;
    std::uint32_t number;
    const char* serial;
  } cases[] = {
      {true, 257, "ABC123"},
      {false, 257, "257"},
      {false, 0, ""},
      {false, 4294967295u, "4294967295"},
  };
  for (const auto& c : cases) {
    EdidBuilder builder;
    builder.serial_number(c.number);
    if (c.descriptor)
      builder.serial("ABC123");
    const auto edid = parse_edid(builder.bytes());
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->serial, c.serial);
    EXPECT_EQ(edid->serial_number, c.number);
  }
  // The bytes 01 01 00 00 are the number 257.
  auto bytes = EdidBuilder().bytes();
  bytes[12] = 0x01;
  bytes[13] = 0x01;
  EXPECT_EQ(parse_edid(bytes)->serial, "257");
}

TEST(ParseEdid, YearByte) {
  EXPECT_EQ(parse_edid(EdidBuilder().week_year(1, 0).bytes())->year, std::nullopt);
  EXPECT_EQ(parse_edid(EdidBuilder().week_year(1, 36).bytes())->year, 2026);
  EXPECT_EQ(parse_edid(EdidBuilder().week_year(255, 255).bytes())->year, 2245);
  EXPECT_EQ(parse_edid(EdidBuilder().week_year(255, 255).bytes())->week, 255);
}

TEST(ParseEdid, DescriptorTexts) {
  // Line feed and padding are cut; a byte above 127 becomes U+FFFD; later tags overwrite.
  auto edid = parse_edid(EdidBuilder().text(0xFC, "  XY27Q\n   ").bytes());
  EXPECT_EQ(edid->model, "XY27Q");
  edid = parse_edid(EdidBuilder()
                        .text(0xFC,
                              "A\xE9"
                              "B\n")
                        .bytes());
  EXPECT_EQ(edid->model,
            "A\xEF\xBF\xBD"
            "B");
  edid = parse_edid(EdidBuilder().name("FIRST").name("SECOND").text(0xFE, "OTHER").bytes());
  EXPECT_EQ(edid->model, "SECOND");
  EXPECT_EQ(edid->serial, "");
  // A descriptor whose byte 2 is not zero is neither a timing nor a text.
  edid = parse_edid(EdidBuilder().odd_descriptor("IGNORED").bytes());
  EXPECT_EQ(edid->model, "");
  EXPECT_EQ(edid->native, std::nullopt);
}

TEST(ParseEdid, NativeIsTheFirstTiming) {
  auto edid = parse_edid(EdidBuilder().name("P").timing(2560, 1440).timing(1920, 1080).bytes());
  EXPECT_EQ(edid->native, (Size{2560, 1440}));
  EXPECT_EQ(edid->model, "P");
  edid = parse_edid(EdidBuilder().name("P").bytes());
  EXPECT_EQ(edid->native, std::nullopt);
}

TEST(Resampled, SizesComparedAsUnorderedPairs) {
  const std::optional<Size> none;
  const struct {
    std::optional<Size> framebuffer, native;
    bool expected;
  } cases[] = {
      {Size{2160, 3840}, Size{3840, 2160}, false},
      {Size{3840, 2160}, Size{3840, 2160}, false},
      {Size{6720, 3780}, Size{3840, 2160}, true},
      {Size{2560, 1440}, Size{3840, 2160}, true},
      {Size{3840, 2160}, none, false},
      {none, Size{3840, 2160}, false},
      {none, none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resampled(c.framebuffer, c.native), c.expected);
  }
}

TEST(RampLoaded, OnlyARisingRampIsACalibration) {
  const struct {
    std::vector<std::uint16_t> ramp;
    bool expected;
  } cases[] = {
      {{0, 32768, 65535}, true},
      {{0, 0, 20000, 20000, 65535}, true},  // flat stretches still rise overall
      {{0, 0, 0}, false},                   // nobody loaded it
      // What Xwayland reported once: memory it never filled.
      {{45776, 45334, 32698, 0}, false},
      {{0, 65535, 65534}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ramp_loaded(c.ramp), c.expected) << ::testing::PrintToString(c.ramp);
  }
}

TEST(DisplayEntry, KeysInOrderAndOptionalMembers) {
  DisplayEntry entry;
  entry.device = "card0-DP-1";
  entry.name = "card0-DP-1";
  entry.set_identity(std::nullopt);
  entry.has_geometry = false;
  entry.primary = true;
  EXPECT_EQ(encode_compact(entry.to_json()),
            R"({"device":"card0-DP-1","adapter":"","name":"card0-DP-1","manufacturer":"",)"
            R"("model":"","serial":"","product_code":null,"year":null,"pnp_id":"",)"
            R"("icc_profile":"","bounds":null,"primary":true})");

  entry.set_identity(parse_edid(
      EdidBuilder().vendor(0x4C, 0x2D).product(7).week_year(1, 30).serial_number(9).bytes()));
  entry.icc_sha1 = "";
  entry.bounds = Rect{-10, 20, 1920, 1080};
  entry.has_geometry = true;
  entry.scale = 1.5;
  entry.framebuffer = Size{1920, 1080};
  entry.resampled = true;
  entry.randr_output = "DP-1";
  EXPECT_EQ(encode_compact(entry.to_json()),
            R"({"device":"card0-DP-1","adapter":"","name":"card0-DP-1","manufacturer":"SAM",)"
            R"("model":"","serial":"9","product_code":7,"year":2020,"pnp_id":"",)"
            R"("icc_profile":"","icc_sha1":"","bounds":{"x":-10,"y":20,"width":1920,)"
            R"("height":1080},"scale":1.5,"framebuffer":{"width":1920,"height":1080},)"
            R"("native":null,"resampled":true,"primary":true,"randr_output":"DP-1"})");
}

TEST(DisplaysReply, ListsEntriesWithThePlatform) {
  DisplayEntry entry;
  entry.device = "1";
  const Json reply = displays_reply(
      [&] {
        return std::vector<DisplayEntry>{entry, entry};
      },
      "darwin");
  ASSERT_EQ(reply["displays"].size(), 2u);
  EXPECT_EQ(reply["displays"][0]["device"], "1");
  EXPECT_EQ(reply["platform"], "darwin");
  EXPECT_FALSE(reply.contains("note"));
}

TEST(DisplaysReply, AFailingEnumerationIsAnEmptyListWithANote) {
  const Json reply = displays_reply(
      []() -> std::vector<DisplayEntry> {
        throw SdkError("cannot load /System/Library/Frameworks/X.framework/X");
      },
      "win32");
  EXPECT_EQ(encode_compact(reply),
            R"({"displays":[],"platform":"win32","note":"SdkError: cannot load )"
            R"(/System/Library/Frameworks/X.framework/X"})");
  const Json internal = displays_reply(
      []() -> std::vector<DisplayEntry> { throw std::runtime_error("boom"); }, "linux");
  EXPECT_EQ(internal["note"], "InternalError: boom");
}

TEST(DisplaysCommand, AnswersOnThisSystem) {
  const Json reply = displays_command(Json::object());
  EXPECT_TRUE(reply["displays"].is_array());
  EXPECT_TRUE(reply["platform"].is_string());
}

TEST(Sha1, KnownDigests) {
  const std::string abc = "abc";
  EXPECT_EQ(sha1_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace ov
