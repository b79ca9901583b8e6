// The Windows channel over real CRT pipes: binary mode, the reader thread, the pending slot.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/framing.h"

namespace ov {
namespace {

// A channel over three pipes standing in for the process's descriptors 0, 1 and 2. The
// channel's own ends are left in text mode, as a process receives them, so the channel has
// to switch them to binary itself; the test's ends are binary.
class WindowsChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int* pipe : {in_, out_, err_})
      ASSERT_EQ(::_pipe(pipe, 1 << 20, _O_TEXT), 0);
    for (int fd : {in_[1], out_[0], err_[0]})
      ::_setmode(fd, _O_BINARY);
    channel_ = std::make_unique<Channel>(system_channel_os(), ChannelFds{in_[0], out_[1], err_[1]});
  }

  void TearDown() override {
    close_input();
    channel_.reset();
    for (int fd : {in_[0], out_[0], out_[1], err_[0], err_[1]})
      ::_close(fd);
  }

  void feed(const std::string& bytes) {
    ASSERT_EQ(::_write(in_[1], bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  void close_input() {
    if (in_[1] >= 0)
      ::_close(in_[1]);
    in_[1] = -1;
  }
  std::string drain(int fd, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const int n = ::_read(fd, bytes.data() + got, static_cast<unsigned>(size - got));
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  int in_[2]{-1, -1};
  int out_[2]{-1, -1};
  int err_[2]{-1, -1};
  std::unique_ptr<Channel> channel_;
};

TEST_F(WindowsChannel, CarriesLineEndsCtrlZAndHighBytesExactly) {
  // Header bytes 0x0A, 0x0D, 0x1A and 0xFF, and raw CR LF between JSON tokens: text mode
  // would end the input at 0x1A or rewrite the line ends.
  const std::string padding(0x1A0D - 24, 'x');
  const std::string first = "{\r\n\"cmd\":\"a\",\"pad\":\"" + padding + "\"\r\n}";
  ASSERT_EQ(first.size(), 0x1A0Du);
  const std::string second = "{\"cmd\":\"b\",\"pad\":\"" + std::string(0x0AFF - 20, 'y') + "\"}";
  ASSERT_EQ(second.size(), 0x0AFFu);
  feed(encode_length(0x1A0D) + first + encode_length(0x0AFF) + second);
  // A lone 0xFF is not UTF-8: it becomes the bad command and the next frame still reads.
  feed(encode_length(1) + "\xFF" + encode_length(13) + "{\"cmd\":\"c\"}\r\n");

  const auto a = channel_->read();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["pad"], padding);
  const auto b = channel_->read();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["cmd"], "b");
  EXPECT_EQ(channel_->read(), Json({{"cmd", "__bad__"}}));
  EXPECT_EQ(channel_->read(), Json({{"cmd", "c"}}));

  // Outgoing headers holding 0x0A, 0x0D and 0x1A leave untranslated.
  for (const std::uint32_t length : {0x0A0Du, 0x1A0Au}) {
    const Json record = {{"ok", true}, {"pad", std::string(length - 20, 'z')}};
    channel_->send(record);
    const std::string frame = drain(out_[0], 4 + length);
    EXPECT_EQ(frame, encode_frame(record));
    EXPECT_EQ(frame.substr(0, 4), encode_length(length));
  }
}

TEST_F(WindowsChannel, OutputDescriptorFollowsTheErrorStream) {
  const std::string text = "printed by a library";
  ASSERT_EQ(::_write(out_[1], text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  EXPECT_EQ(drain(err_[0], text.size()), text);
  channel_->send(Json{{"ok", true}});
  EXPECT_EQ(drain(out_[0], 15), encode_frame(Json{{"ok", true}}));
}

TEST_F(WindowsChannel, WaitHoldsOneMessageUntilRead) {
  EXPECT_FALSE(channel_->wait(0.01));
  feed(encode_length(12) + "{\"cmd\":\"p1\"}" + encode_length(12) + "{\"cmd\":\"p2\"}");
  ASSERT_TRUE(channel_->wait(10));
  // A second wait neither loses the held message nor takes the next one.
  ASSERT_TRUE(channel_->wait(10));
  EXPECT_EQ(channel_->read(), Json({{"cmd", "p1"}}));
  ASSERT_TRUE(channel_->wait(10));
  EXPECT_EQ(channel_->read(), Json({{"cmd", "p2"}}));
  EXPECT_FALSE(channel_->wait(0.01));
}

TEST_F(WindowsChannel, EndOfStreamIsReportedOnce) {
  // The partial frame is dropped: end of input in the middle of a payload is the end.
  feed(encode_length(12) + "{\"cmd\":\"p1\"}" + encode_length(40) + "{\"cmd\"");
  close_input();
  EXPECT_EQ(channel_->read(), Json({{"cmd", "p1"}}));
  ASSERT_TRUE(channel_->wait(10));
  EXPECT_EQ(channel_->read(), std::nullopt);
  // Later calls answer at once instead of waiting on a queue that nothing fills.
  EXPECT_TRUE(channel_->wait(10));
  EXPECT_EQ(channel_->read(), std::nullopt);
}

TEST_F(WindowsChannel, ReadBlocksUntilAWholeMessageArrives) {
  feed(encode_length(12) + "{\"cmd\"");
  EXPECT_FALSE(channel_->wait(0.05));
  feed(":\"p1\"}");
  EXPECT_EQ(channel_->read(), Json({{"cmd", "p1"}}));
}

}  // namespace
}  // namespace ov
