// Reading and decoding frames from the browser: a wide object, and 64 MiB frames (the largest
// the browser sends) with the peak memory they cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/framing.h"
#include "runtime/protocol.h"

namespace {

// A ping carrying one member with `keys` keys of the form "k0000001":1 (about 1 MB for 100,000).
std::string wide_ping(int keys) {
  std::string payload = R"({"cmd":"ping","wide":{)";
  char key[32];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(key, sizeof key, "%s\"k%07d\":1", i == 0 ? "" : ",", i);
    payload += key;
  }
  return payload + "}}";
}

void BM_WideObject(benchmark::State& state) {
  const std::string payload = wide_ping(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = ov::decode_payload(payload);
    if (!value)
      throw std::runtime_error("the wide object was not decoded");
    benchmark::DoNotOptimize(value);
  }
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_WideObject)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A frame of a 64 MiB payload (the largest the browser sends) of one of three kinds, made in
// place so that no second copy ever exists.
std::string big_frame(int kind) {
  const std::size_t size = ov::MAX_BROWSER_FRAME_BYTES;
  std::string frame = ov::encode_length(static_cast<std::uint32_t>(size));
  frame.reserve(ov::FRAME_HEADER_BYTES + size);
  const std::size_t end = ov::FRAME_HEADER_BYTES + size;
  if (kind == 0) {  // an array of small numbers
    frame += "[0";
    while (frame.size() + 3 <= end)
      frame += ",0";
    frame.append(end - frame.size() - 1, ' ');
    frame += ']';
  } else if (kind == 1) {  // one long text in a ping
    frame += R"({"cmd":"ping","blob":")";
    frame.append(end - frame.size() - 2, 'A');
    frame += "\"}";
  } else {  // an object of short members
    frame += "{";
    char member[32];
    for (int i = 0; frame.size() + 16 < end; ++i) {
      std::snprintf(member, sizeof member, "%s\"%x\":0", i == 0 ? "" : ",", i);
      frame += member;
    }
    frame.append(end - frame.size() - 1, ' ');
    frame += '}';
  }
  return frame;
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// In a child process of its own (so that its peak is its own): the frame is made, then read
// through the channel's framing and decoded, as the host does with a frame from its pipe.
// Reports the time of reading and decoding and the peak memory above what the frame's making
// left.
void BM_BigFrame(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  state.SetLabel(kind == 0 ? "array of small numbers" : kind == 1 ? "one text" : "wide object");
  for (auto _ : state) {
    int results[2];
    if (::pipe(results) != 0)
      throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string frame = big_frame(kind);
      const long before = peak_kib();
      std::size_t at = 0;
      const ov::ReadSome from_frame = [&](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, frame.size() - at);
        frame.copy(buffer, n, at);
        at += n;
        return n;
      };
      const auto begin = std::chrono::steady_clock::now();
      const auto payload = ov::read_frame(from_frame);
      const bool decoded = ov::decode_payload(*payload).has_value();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const long after = peak_kib();
      const double report[4] = {seconds, static_cast<double>(after - before),
                                static_cast<double>(after), decoded ? 1.0 : 0.0};
      (void)!::write(results[1], report, sizeof report);
      ::_exit(0);
    }
    ::close(results[1]);
    double report[4] = {};
    const bool got = ::read(results[0], report, sizeof report) == sizeof report;
    ::close(results[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got)
      throw std::runtime_error("the measuring child failed");
    state.SetIterationTime(report[0]);
    state.counters["peak_above_frame_MiB"] = report[1] / 1024.0;
    state.counters["peak_MiB"] = report[2] / 1024.0;
    state.counters["decoded"] = report[3];
  }
}
BENCHMARK(BM_BigFrame)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
