// The Windows program through real pipes: frames whose bytes text mode would corrupt.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/system.h"
#include "runtime/framing.h"

namespace ov {
namespace {

// The copy of the program under the i1Pro link name, beside the tests' own folder.
std::string i1pro_program() {
  const std::u8string path =
      (executable_path().parent_path().parent_path() / "bin" / "ov-i1pro-host.exe").u8string();
  return std::string(path.begin(), path.end());
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::_putenv_s("OV_TESSALINE_ORIGINS", "chrome-extension://windowstest/");
    host_.emplace(i1pro_program(), std::vector<std::string>{"chrome-extension://windowstest/"});
  }

  void send_payload(const std::string& payload) {
    ASSERT_TRUE(host_->write(encode_length(static_cast<std::uint32_t>(payload.size())) + payload));
  }
  std::string read_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const std::size_t n = host_->read_some(bytes.data() + got, size - got);
      if (n == 0)
        break;
      got += n;
    }
    bytes.resize(got);
    return bytes;
  }
  // The next reply frame whole: header and payload.
  std::string read_frame_bytes() {
    std::string head = read_bytes(4);
    if (head.size() < 4)
      return head;
    return head + read_bytes(decode_length(reinterpret_cast<const unsigned char*>(head.data())));
  }
  // A ping whose `id` carries `id_chars` letters (echoed in the reply) and whose request
  // also carries `pad_chars` letters the host ignores, with raw CR LF between tokens and an
  // accented letter that the reply escapes.
  static std::string ping(std::size_t id_chars, std::size_t pad_chars) {
    return "{\r\n\"cmd\":\"ping\",\r\n\"pad\":\"" + std::string(pad_chars, 'p') +
           "\",\"id\":\"\xC3\xA9" + std::string(id_chars, 'i') + "\"\r\n}";
  }

  std::optional<ChildProcess> host_;
};

TEST_F(WindowsProgram, FramesHoldingLineEndsCtrlZAndHighBytesPassExactly) {
  // Measure the reply to the shortest ping, then size the next requests and replies so that
  // their length headers hold the bytes text mode would turn into line ends or end of input.
  send_payload(ping(0, 0));
  const std::string base_frame = read_frame_bytes();
  ASSERT_GE(base_frame.size(), 4u);
  const std::size_t reply_base = base_frame.size() - 4;
  const std::size_t request_base = ping(0, 0).size();
  const Json base = Json::parse(base_frame.substr(4));
  EXPECT_EQ(base["ok"], true);
  EXPECT_EQ(base["id"], "\xC3\xA9");
  EXPECT_NE(base_frame.find("\\u00e9"), std::string::npos);

  struct Case {
    std::uint32_t request_length;
    std::uint32_t reply_length;
  };
  for (const Case c : {Case{0x0D1A, 0x0A0D}, Case{0x1AFF, 0x1A0A}, Case{0xFF0D, 0xFF0A}}) {
    SCOPED_TRACE(testing::Message()
                 << "request " << c.request_length << " reply " << c.reply_length);
    ASSERT_GE(c.reply_length, reply_base);
    const std::size_t id_chars = c.reply_length - reply_base;
    ASSERT_GE(c.request_length, request_base + id_chars);
    const std::size_t pad_chars = c.request_length - request_base - id_chars;
    const std::string request = ping(id_chars, pad_chars);
    ASSERT_EQ(request.size(), c.request_length);
    send_payload(request);
    const std::string frame = read_frame_bytes();
    ASSERT_EQ(frame.substr(0, 4), encode_length(c.reply_length));
    ASSERT_EQ(frame.size(), 4 + c.reply_length);
    const Json reply = Json::parse(frame.substr(4));
    EXPECT_EQ(reply["id"], "\xC3\xA9" + std::string(id_chars, 'i'));
    EXPECT_EQ(reply["cmd"], "ping");
  }

  // A payload of one 0xFF byte is undecodable; the host answers it and goes on.
  send_payload("\xFF");
  EXPECT_EQ(read_frame_bytes(),
            encode_frame(
                Json{{"ok", false}, {"cmd", "__bad__"}, {"error", "unknown command '__bad__'"}}));
  send_payload("{\"cmd\":\"ping\",\"id\":7}");
  EXPECT_EQ(Json::parse(read_frame_bytes().substr(4))["id"], 7);

  // Closing the port ends the host with status 0 and nothing more on its output.
  host_->close_input();
  EXPECT_EQ(read_frame_bytes(), "");
  EXPECT_EQ(host_->wait(30), 0);
}

TEST_F(WindowsProgram, RefusedCallerGetsOneFrameAndStatusTwo) {
  host_.reset();
  ::_putenv_s("OV_TESSALINE_ORIGINS", "chrome-extension://someoneelse/");
  host_.emplace(i1pro_program(), std::vector<std::string>{"chrome-extension://windowstest/"});
  EXPECT_EQ(
      read_frame_bytes(),
      encode_frame(Json{{"ok", false}, {"error", "this host serves the Ovalis Tessaline only"}}));
  EXPECT_EQ(read_frame_bytes(), "");
  EXPECT_EQ(host_->wait(30), 2);
}

}  // namespace
}  // namespace ov
