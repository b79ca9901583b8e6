// Start-up to the first ping reply and warm ping round trips: the i1Pro host beside a C echo host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/child_process.h"
#include "runtime/framing.h"

namespace {

const std::string PING = ov::frame_bytes(R"({"cmd":"ping","id":1})");
constexpr int WARM_TRIPS = 1000;

std::string program(int which) {
  return which == 0 ? std::string(OV_BIN_DIR) + "/ov-i1pro-host" : std::string(OV_ECHO_HOST);
}

// Starts a host with its standard error on /dev/null, so its start-up log stays out of the
// figures.
std::unique_ptr<ov::ChildProcess> start(const std::string& path) {
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  auto host = std::make_unique<ov::ChildProcess>(path, std::vector<std::string>{});
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  return host;
}

// Sends one ping and waits for its reply frame.
void ping(ov::ChildProcess& host) {
  if (!host.write(PING))
    throw std::runtime_error("host stopped reading");
  const auto reply =
      ov::read_frame([&](char* buffer, std::size_t size) { return host.read_some(buffer, size); });
  if (!reply || reply->find(R"("ok":true)") == std::string::npos)
    throw std::runtime_error("no ping reply");
}

void finish(ov::ChildProcess& host) {
  host.close_input();
  if (host.wait(10.0) != 0)
    throw std::runtime_error("host did not end with status 0");
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Starts the program and waits for its first ping reply; returns the seconds that took. Its
// shutdown is not timed.
double cold_start(const std::string& path) {
  const auto begin = std::chrono::steady_clock::now();
  auto host = start(path);
  ping(*host);
  const double seconds = seconds_since(begin);
  finish(*host);
  return seconds;
}

// From starting the process to the first reply.
void BM_ColdStartPing(benchmark::State& state) {
  const std::string path = program(static_cast<int>(state.range(0)));
  state.SetLabel(state.range(0) == 0 ? "ov-i1pro-host" : "echo_host");
  for (auto _ : state)
    state.SetIterationTime(cold_start(path));
}
BENCHMARK(BM_ColdStartPing)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

// The same, the two hosts started by turns, so that a change of load during the run weighs on
// both alike: the counters are each one's mean start and the ratio of the two.
void BM_ColdStartSideBySide(benchmark::State& state) {
  double host_seconds = 0, echo_seconds = 0;
  for (auto _ : state) {
    host_seconds += cold_start(program(0));
    echo_seconds += cold_start(program(1));
  }
  const auto starts = static_cast<double>(state.iterations());
  state.counters["host_ms"] = host_seconds / starts * 1e3;
  state.counters["echo_ms"] = echo_seconds / starts * 1e3;
  state.counters["ratio"] = host_seconds / echo_seconds;
}
BENCHMARK(BM_ColdStartSideBySide)->Unit(benchmark::kMillisecond)->Iterations(50);

// WARM_TRIPS pings on one process after its first reply; one iteration is all of them.
void BM_WarmPings(benchmark::State& state) {
  const std::string path = program(static_cast<int>(state.range(0)));
  state.SetLabel(state.range(0) == 0 ? "ov-i1pro-host" : "echo_host");
  auto host = start(path);
  ping(*host);
  for (auto _ : state) {
    for (int i = 0; i < WARM_TRIPS; ++i)
      ping(*host);
  }
  state.counters["per_trip"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * WARM_TRIPS,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  finish(*host);
}
BENCHMARK(BM_WarmPings)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both hosts side by side: blocks of trips alternate between them, so that a change of load
// during the run weighs on both alike; the counters are each one's mean trip and the ratio.
void BM_WarmPingsSideBySide(benchmark::State& state) {
  auto host = start(program(0));
  auto echo = start(program(1));
  ping(*host);
  ping(*echo);
  constexpr int BLOCK = 50;
  double host_seconds = 0, echo_seconds = 0;
  long trips = 0;
  for (auto _ : state) {
    for (int block = 0; block < WARM_TRIPS / BLOCK; ++block) {
      for (auto* which : {host.get(), echo.get()}) {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < BLOCK; ++i)
          ping(*which);
        (which == host.get() ? host_seconds : echo_seconds) += seconds_since(begin);
      }
      trips += BLOCK;
    }
  }
  state.counters["host_trip_us"] = host_seconds / static_cast<double>(trips) * 1e6;
  state.counters["echo_trip_us"] = echo_seconds / static_cast<double>(trips) * 1e6;
  state.counters["ratio"] = host_seconds / echo_seconds;
  finish(*host);
  finish(*echo);
}
BENCHMARK(BM_WarmPingsSideBySide)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Any caller is accepted: the benchmark passes no origin.
  ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
