// The channel: framing in both directions, end of stream, undecodable input, fd 1 diversion.
#include "runtime/channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/framing.h"
#include "runtime/protocol.h"

namespace ov {
namespace {

using ::testing::HasSubstr;

// Scripted OS calls: each read answers from the next step (a chunk of bytes, an
// interruption or a failure); writes are recorded and may be cut short.
class ScriptedOs final : public ChannelOs {
 public:
  struct Step {
    std::string bytes;
    int error = 0;  // EINTR or another errno instead of bytes
  };
  std::deque<Step> reads;
  std::string written;
  std::size_t max_write = static_cast<std::size_t>(-1);
  int write_interruptions = 0;
  int read_calls = 0;
  int polls = 0;

  int dup(int fd) override { return fd + 100; }
  int dup2(int, int target) override { return target; }
  long read(int, void* buffer, std::size_t size) override {
    ++read_calls;
    if (reads.empty())
      return 0;
    Step& step = reads.front();
    if (step.error != 0) {
      errno = step.error;
      reads.pop_front();
      return -1;
    }
    const std::size_t n = std::min(size, step.bytes.size());
    step.bytes.copy(static_cast<char*>(buffer), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty())
      reads.pop_front();
    return static_cast<long>(n);
  }
  long write(int, const void* data, std::size_t size) override {
    if (write_interruptions > 0) {
      --write_interruptions;
      errno = EINTR;
      return -1;
    }
    const std::size_t n = std::min(size, max_write);
    written.append(static_cast<const char*>(data), n);
    return static_cast<long>(n);
  }
  int poll_readable(int, int) override {
    ++polls;
    return reads.empty() ? 0 : 1;
  }
};

std::string frame(const std::string& payload) {
  return frame_bytes(payload);
}

TEST(Frames, SendWritesHeaderAndCompactPayloadThroughShortWrites) {
  ScriptedOs os;
  os.max_write = 5;
  os.write_interruptions = 1;
  Channel channel(os);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["cmd"] = "ping";
  channel.send(reply);
  EXPECT_EQ(os.written, std::string("\x18\x00\x00\x00", 4) + R"({"ok":true,"cmd":"ping"})");
}

TEST(Frames, ReadsMessagesDeliveredByteByByteAndThroughInterruptions) {
  ScriptedOs os;
  const std::string bytes = frame(R"({"cmd":"ping","id":7})") + frame("[1,2]") + frame("3");
  os.reads.push_back({"", EINTR});
  for (char c : bytes)
    os.reads.push_back({std::string(1, c)});
  Channel channel(os);
  EXPECT_EQ(channel.read(), Json::parse(R"({"cmd":"ping","id":7})"));
  // Values that are not objects are passed on unchanged.
  EXPECT_EQ(channel.read(), Json::parse("[1,2]"));
  EXPECT_EQ(channel.read(), Json(3));
  EXPECT_EQ(channel.read(), std::nullopt);
}

#ifndef _WIN32
TEST(Frames, FramesThatArriveTogetherTakeOneReadAndNoSecondWait) {
  // One read takes what has arrived; the second message is then there without a poll.
  ScriptedOs os;
  os.reads.push_back({frame(R"({"cmd":"ping","id":1})") + frame(R"({"cmd":"ping","id":2})")});
  Channel channel(os);
  ASSERT_TRUE(channel.wait(0.05));
  EXPECT_EQ(channel.read()->at("id"), 1);
  ASSERT_TRUE(channel.wait(0.05));
  EXPECT_EQ(channel.read()->at("id"), 2);
  EXPECT_EQ(os.read_calls, 1);
  EXPECT_EQ(os.polls, 1);
  EXPECT_FALSE(channel.wait(0.05));
  EXPECT_EQ(channel.read(), std::nullopt);
}
#endif

TEST(Frames, UndecodablePayloadsBecomeTheBadCommandAndReadingGoesOn) {
  struct Case {
    const char* name;
    std::string payload;
  };
  std::string many = "[0";
  for (std::size_t i = 1; i < MAX_MESSAGE_VALUES; ++i)
    many += ",0";
  many += "]";
  const std::vector<Case> cases = {
      {"empty", ""},
      {"lone 0xFF", "\xff"},
      {"not JSON", "{cmd:"},
      {"bad UTF-8 in a string", "\"\xc3\x28\""},
      {"nested too deep", R"({"cmd":"ping","id":)" + std::string(MAX_MESSAGE_DEPTH, '[') +
                              std::string(MAX_MESSAGE_DEPTH, ']') + "}"},
      {"too many values", many}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOs os;
    os.reads.push_back({frame(c.payload) + frame(R"({"cmd":"ping"})")});
    Channel channel(os);
    testing::internal::CaptureStderr();
    const std::optional<Json> bad = channel.read();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad, Json::parse(R"({"cmd":"__bad__"})"));
    EXPECT_THAT(log, HasSubstr("ERROR host_common: undecodable message (" +
                               std::to_string(c.payload.size()) + " bytes)"));
    EXPECT_EQ(channel.read(), Json::parse(R"({"cmd":"ping"})"));
  }
}

TEST(Frames, InputEndingInsideAFrameIsTheEndOfStreamReportedOnce) {
  const std::string whole = frame(R"({"cmd":"ping"})");
  const std::vector<std::string> truncated = {"", whole.substr(0, 2), whole.substr(0, 4),
                                              whole.substr(0, whole.size() - 1)};
  for (const std::string& bytes : truncated) {
    SCOPED_TRACE(bytes.size());
    ScriptedOs os;
    if (!bytes.empty())
      os.reads.push_back({bytes});
    Channel channel(os);
    EXPECT_EQ(channel.read(), std::nullopt);
    // Once ended, the channel answers at once and keeps reporting no message.
    EXPECT_TRUE(channel.wait(10.0));
    EXPECT_EQ(channel.read(), std::nullopt);
  }
}

TEST(Frames, AGarbledHugeLengthReservesNothingAhead) {
  // The largest length the browser may announce, a few bytes sent, then the port closes: no
  // 64 MiB buffer is made, and the stream simply ends.
  std::size_t largest_request = 0;
  std::string bytes = encode_length(MAX_BROWSER_FRAME_BYTES) + "{\"cmd\"";
  const ReadSome read_some = [&](char* buffer, std::size_t size) -> std::size_t {
    largest_request = std::max(largest_request, size);
    const std::size_t n = std::min(size, bytes.size());
    bytes.copy(buffer, n);
    bytes.erase(0, n);
    return n;
  };
  EXPECT_EQ(read_frame(read_some), std::nullopt);
  EXPECT_LE(largest_request, READ_CHUNK_BYTES);
}

TEST(Frames, AnnouncedLengthPastTheBrowsersLimitEndsTheInputUnread) {
  for (const std::uint32_t announced : {std::uint32_t{MAX_BROWSER_FRAME_BYTES + 1}, 0xFFFFFFFFu}) {
    SCOPED_TRACE(announced);
    ScriptedOs os;
    os.reads.push_back({encode_length(announced)});
    os.reads.push_back({std::string(1000, '[')});
    Channel channel(os);
    testing::internal::CaptureStderr();
    EXPECT_EQ(channel.read(), std::nullopt);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("ERROR host_common: a frame of " + std::to_string(announced) +
                               " bytes was announced; the browser sends at most 67108864"));
    ASSERT_EQ(os.reads.size(), 1u);  // nothing of the payload was collected
    EXPECT_EQ(os.reads.front().bytes.size(), 1000u);
    EXPECT_EQ(channel.read(), std::nullopt);
  }
}

TEST(Frames, ARecordPastTheBrowsersLimitGoesOutAsAnErrorWithItsEnvelope) {
  struct Case {
    const char* name;
    Json record;
    std::string sent;
  };
  const std::string big(MAX_HOST_FRAME_BYTES, 'a');
  const Case cases[] = {
      {"reply", Json{{"ok", true}, {"cmd", "displays"}, {"id", 7}, {"data", big.substr(20)}},
       R"({"ok":false,"cmd":"displays","id":7,"error":"InternalError: the reply is 1048601 bytes, )"
       R"(more than the 1048576 the browser accepts"})"},
      {"late reply", Json{{"ok", true}, {"d", big}, {"cmd", "measure"}, {"id", "m"}},
       R"({"ok":false,"cmd":"measure","id":"m","error":"InternalError: the reply is 1048619 )"
       R"(bytes, more than the 1048576 the browser accepts"})"},
      {"event", Json{{"event", "reading"}, {"data", big}},
       R"({"event":"reading","ok":false,"error":"InternalError: the event is 1048605 bytes, )"
       R"(more than the 1048576 the browser accepts"})"},
      {"reply to a huge id", Json{{"ok", true}, {"cmd", "ping"}, {"id", big}},
       R"({"ok":false,"cmd":"ping","error":"InternalError: the reply is 1048608 bytes, more than the )"
       R"(1048576 the browser accepts"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOs os;
    Channel channel(os);
    testing::internal::CaptureStderr();
    channel.send(c.record);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("ERROR host_common: a message of "));
    EXPECT_EQ(os.written, frame(c.sent));
  }

  // A record of exactly the limit goes out as it is.
  ScriptedOs os;
  Channel channel(os);
  Json fits = Json::object();
  fits["d"] = std::string(MAX_HOST_FRAME_BYTES - 8, 'a');
  testing::internal::CaptureStderr();
  channel.send(fits);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(os.written.size(), FRAME_HEADER_BYTES + MAX_HOST_FRAME_BYTES);
}

TEST(Frames, NonAsciiIsSentAsUnicodeEscapes) {
  ScriptedOs os;
  Channel channel(os);
  Json record = Json::object();
  record["e"] = "\u00e9";
  record["clef"] = "\U0001D11E";
  channel.send(record);
  EXPECT_EQ(os.written.substr(FRAME_HEADER_BYTES), R"({"e":"\u00e9","clef":"\ud834\udd1e"})");
}

// With real descriptors: after set-up, anything written to descriptor 1 reaches the error
// stream, while frames reach the original output.
TEST(ChannelDescriptors, StandardOutputIsDivertedToTheErrorStream) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int saved_stderr = ::dup(2);
  std::streambuf* const saved_cout = std::cout.rdbuf();
  ::dup2(out[1], 1);
  ::close(out[1]);
  {
    Channel channel(system_channel_os(), ChannelFds{in[0], 1, err[1]});
    const char text[] = "vendor chatter\n";
    (void)!::write(1, text, sizeof text - 1);
    std::printf("printf chatter\n");
    std::fflush(stdout);
    Json reply = Json::object();
    reply["ok"] = true;
    channel.send(reply);
    // The channel also waits on and reads its private input.
    const std::string ping = frame(R"({"cmd":"ping"})");
    (void)!::write(in[1], ping.data(), ping.size());
    ::close(in[1]);
    EXPECT_TRUE(channel.wait(1.0));
    EXPECT_EQ(channel.read(), Json::parse(R"({"cmd":"ping"})"));
    EXPECT_EQ(channel.read(), std::nullopt);
  }
  ::dup2(saved_stdout, 1);
  ::dup2(saved_stderr, 2);
  std::cout.rdbuf(saved_cout);
  ::close(saved_stdout);
  ::close(saved_stderr);
  ::close(in[0]);
  ::close(err[1]);
  const auto drain = [](int fd) {
    std::string all;
    char buffer[256];
    long n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return all;
  };
  EXPECT_EQ(drain(out[0]), std::string("\x0b\x00\x00\x00", 4) + R"({"ok":true})");
  EXPECT_EQ(drain(err[0]), "vendor chatter\nprintf chatter\n");
}

// The system's calls, with the private copies the channel makes noted down.
class NotingOs final : public ChannelOs {
 public:
  std::vector<int> copies;
  int dup(int fd) override {
    const int copy = system_channel_os().dup(fd);
    copies.push_back(copy);
    return copy;
  }
  int dup2(int fd, int target) override { return system_channel_os().dup2(fd, target); }
  long read(int fd, void* buffer, std::size_t size) override {
    return system_channel_os().read(fd, buffer, size);
  }
  long write(int fd, const void* data, std::size_t size) override {
    return system_channel_os().write(fd, data, size);
  }
  int poll_readable(int fd, int timeout_ms) override {
    return system_channel_os().poll_readable(fd, timeout_ms);
  }
  int close(int fd) override { return system_channel_os().close(fd); }
};

TEST(ChannelDescriptors, ChildProcessesDoNotInheritThePrivateCopies) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const int err = ::open("/dev/null", O_WRONLY);
  NotingOs os;
  {
    Channel channel(os, ChannelFds{in[0], out[1], err});
    ASSERT_EQ(os.copies.size(), 2u);
    for (const int fd : os.copies) {
      SCOPED_TRACE(fd);
      // The shell fails to redirect from a descriptor it did not inherit.
      const std::string probe = "exec 2>/dev/null; : <&" + std::to_string(fd);
      EXPECT_NE(std::system(probe.c_str()), 0);
    }
    // The probe itself works: an inherited descriptor is found.
    EXPECT_EQ(std::system(("exec 2>/dev/null; : <&" + std::to_string(in[1])).c_str()), 0);
  }
  for (int fd : {in[0], in[1], out[0], out[1], err})
    ::close(fd);
}

TEST(ChannelDescriptors, WaitAnswersFalseWhenNothingArrives) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const int scratch = ::open("/dev/null", O_WRONLY);
  const int err = ::open("/dev/null", O_WRONLY);
  {
    Channel channel(system_channel_os(), ChannelFds{in[0], scratch, err});
    EXPECT_FALSE(channel.wait(0.001));
    ::close(in[1]);
    EXPECT_TRUE(channel.wait(1.0));  // end of stream is readable
    EXPECT_EQ(channel.read(), std::nullopt);
  }
  ::close(in[0]);
  ::close(scratch);
  ::close(err);
}

}  // namespace
}  // namespace ov
