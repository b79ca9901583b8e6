// Every host, as the real program through its real framing, driven by random command sequences
// while its simulated instrument fails at random (OV_SIM_FAULTS): every command gets exactly
// one reply, reading numbers strictly increase, no button reading comes without a press, no
// child outlives the host by more than 2 s, and descriptors and threads stay flat.
//
// OV_CONTRACT_SEC (seconds per host, default 5), OV_CONTRACT_SEED (a number, or "random";
// default 1) and OV_CONTRACT_RATE (the share of simulated calls that fail, default 0.03) set a
// run; a failure prints the seed, the steps of the failing session and the command that
// reruns it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "support/protocol_log.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// What a host offers, as far as the random sequences need to know.
struct Profile {
  std::string name;  // the instrument's short name (link ov-<name>-host)
  std::vector<std::string> types;
  bool calibrates = true;
  bool calibrate_all = false;     // calibrate takes "type": "all"
  bool button = true;             // a measuring key: button measures, listen, presses
  bool measures_now = true;       // false: every measure waits for a press
  bool close_drops_wait = false;  // close forgets a waiting measure without a late reply
};

void PrintTo(const Profile& profile, std::ostream* out) {
  *out << profile.name;
}

const std::vector<Profile>& profiles() {
  static const std::vector<Profile> all = {
      {"i1pro", {"reflectance", "emission", "ambient"}, true, true},
      {"i1studio", {"reflectance", "emission", "ambient"}, true, true},
      {"i1display", {"emission", "ambient"}, false, false, false},
      {"myiro1", {"reflectance", "emission", "ambient"}, true, true},
      {"exact2", {"reflectance"}, true, true, true, true, true},
      {"spectrodens", {"reflectance"}, true, false, true, false, true},
      {"nix", {"reflectance"}, true, false, false},
      {"exact1", {"reflectance"}, true, false, true, false},
  };
  return all;
}

double setting(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stod(value) : fallback;
}

std::uint64_t run_seed() {
  const char* value = std::getenv("OV_CONTRACT_SEED");
  if (!value || !*value)
    return 1;
  if (std::string(value) == "random")
    return std::random_device()() % 1000000;
  return std::stoull(value);
}

int count_entries(const fs::path& dir) {
  std::error_code error;
  int n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    ++n;
  return n;
}

// One line of /proc/<pid>/status, as a number ("VmRSS", "Threads").
long status_value(int pid, const std::string& key) {
  std::ifstream file(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The processes whose parent is `parent`, from /proc, with their state letter.
std::map<int, char> children_of(int parent) {
  std::map<int, char> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      found[std::stoi(name)] = state;
  }
  return found;
}

bool running(int pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(file, stat))
    return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The host process and a thread that reads its frames as they come.
class HostProcess {
 public:
  explicit HostProcess(const std::string& program) : program_(program), child_(program, {}) {
    reader_ = std::thread([this] {
      const ReadSome read = [this](char* buffer, std::size_t size) {
        return child_.read_some(buffer, size);
      };
      for (;;) {
        std::optional<std::string> payload;
        try {
          payload = testing::read_host_frame(program_, read);
        } catch (const std::exception& e) {
          payload = std::string("{\"unreadable\":\"") + e.what() + "\"}";
        }
        std::lock_guard guard(mutex_);
        if (!payload) {
          ended_ = true;
          ready_.notify_all();
          return;
        }
        try {
          frames_.push_back(Json::parse(*payload));
        } catch (const std::exception&) {
          frames_.push_back(Json{{"unreadable", *payload}});
        }
        ready_.notify_all();
      }
    });
  }
  ~HostProcess() {
    child_.kill();
    child_.wait(10);
    reader_.join();
  }

  bool send(const Json& command) { return child_.write(frame_bytes(command.dump())); }
  // The next frame, waiting until `deadline`; nothing at the deadline or the end of output.
  std::optional<Json> next(Steady::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !frames_.empty() || ended_; });
    if (frames_.empty())
      return std::nullopt;
    Json frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  bool ended() {
    std::lock_guard guard(mutex_);
    return ended_ && frames_.empty();
  }
  ChildProcess& child() { return child_; }

 private:
  std::string program_;
  ChildProcess child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Json> frames_;
  bool ended_ = false;
};

struct Violation {
  std::string what;
};

class FaultContract : public ::testing::TestWithParam<Profile> {
 protected:
  void SetUp() override {
    // Children of a host that dies come to this process, so that none escapes the count.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = fs::temp_directory_path() /
           fmt::format("ov-fault-contract-{}-{}", ::getpid(), GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Library" / "Logs" / "Ovalis" / "Tessaline");
    scene_ = dir_ / "scene.json";
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OV_TESSALINE_ORIGINS", "*", 1);
    ::setenv("OV_SIMULATE", GetParam().name.c_str(), 1);
    ::setenv("OV_SIM_SCENE", scene_.c_str(), 1);
    // A small quarantine, so that the host's resident memory shows what it keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS",
             (std::string(asan ? asan : "") + ":quarantine_size_mb=4:detect_leaks=1").c_str(), 1);
    write_scene(false);
  }
  void TearDown() override {
    ::unsetenv("OV_SIM_FAULTS");
    fs::remove_all(dir_);
  }

  void write_scene(bool key) {
    const auto tmp = dir_ / "scene.tmp";
    std::ofstream(tmp) << Json({{"instruments",
                                 {{GetParam().name, {{"measure_sec", 0.02}, {"key", key}}}}}})
                              .dump();
    fs::rename(tmp, scene_);
  }
  fs::path log_file() const {
    return dir_ / "Library" / "Logs" / "Ovalis" / "Tessaline" / (GetParam().name + ".log");
  }

  // One random step: a command, or a press of the key.
  Json random_step(std::mt19937_64& rng, bool opened, bool calibrated) {
    const Profile& p = GetParam();
    // Mostly what a page does next: open a closed instrument, calibrate an open one.
    const double next = std::uniform_real_distribution<double>(0, 1)(rng);
    if (!opened && next < 0.6)
      return {{"cmd", "open"}, {"index", 0}};
    if (opened && !calibrated && p.calibrates && next < 0.5) {
      return p.calibrate_all ? Json{{"cmd", "calibrate"}, {"type", "all"}}
                             : Json{{"cmd", "calibrate"}};
    }
    const auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    const double timeout = std::uniform_real_distribution<double>(0.3, 4.0)(rng);
    const double timeout_2 = std::round(timeout * 10) / 10;
    std::vector<std::pair<int, Json>> choices = {
        {6, {{"cmd", "open"}, {"index", 0}}},
        {4, {{"cmd", "close"}}},
        {5, {{"cmd", "cancel"}}},
        {2, {{"cmd", "hello"}}},
    };
    if (p.calibrates) {
      choices.push_back({10, p.calibrate_all ? Json{{"cmd", "calibrate"}, {"type", "all"}}
                                             : Json{{"cmd", "calibrate"}}});
    }
    if (p.measures_now) {
      choices.push_back({20, {{"cmd", "measure"}, {"type", pick(p.types)}}});
    } else {
      choices.push_back(
          {20, {{"cmd", "measure"}, {"type", pick(p.types)}, {"timeout", timeout_2}}});
    }
    if (p.button) {
      if (p.measures_now) {
        choices.push_back({10,
                           {{"cmd", "measure"},
                            {"type", pick(p.types)},
                            {"trigger", "button"},
                            {"timeout", timeout_2}}});
      }
      choices.push_back({4, {{"cmd", "listen"}, {"type", pick(p.types)}}});
      choices.push_back({2, {{"cmd", "listen"}, {"type", nullptr}}});
      choices.push_back({16, {{"press", std::round(timeout * 2) / 10}}});
    }
    int total = 0;
    for (const auto& choice : choices)
      total += choice.first;
    int r = std::uniform_int_distribution<int>(0, total - 1)(rng);
    for (const auto& choice : choices) {
      if (r < choice.first)
        return choice.second;
      r -= choice.first;
    }
    return choices.back().second;
  }

  fs::path dir_;
  fs::path scene_;
};

// A session: one host process from its start to its end (the port closed, or killed).
class Session {
 public:
  Session(const Profile& profile, const std::string& program) : p_(profile), host_(program) {}

  std::vector<std::string> steps;  // what was done, for the reproducer
  std::optional<Violation> violation;
  int replies = 0;
  int readings = 0;
  bool opened = false;
  bool calibrated = false;
  std::vector<long> fds, threads, rss_kb;  // at quiet points (closed, nothing pending)

  // Sends `command` and a ping behind it: when the ping is answered, the command's immediate
  // reply has come, or it was deferred.
  void command(Json command) {
    const int id = ++last_id_;
    command["id"] = id;
    steps.push_back(command.dump());
    if (trace_)
      std::printf("> %s\n", command.dump().c_str());
    commands_[id] = command;
    const std::string barrier = fmt::format("barrier-{}", id);
    if (!host_.send(command) || !host_.send({{"cmd", "ping"}, {"id", barrier}})) {
      fail("the host stopped reading after " + command.dump());
      return;
    }
    barrier_seen_ = false;
    awaited_barrier_ = barrier;
    const auto deadline = Steady::now() + std::chrono::seconds(120);
    while (!barrier_seen_ && !violation) {
      auto frame = host_.next(deadline);
      if (!frame) {
        fail(fmt::format("no answer to the ping behind {} within 120 s{}", command.dump(),
                         host_.ended() ? " (the host ended)" : ""));
        return;
      }
      take(*frame);
    }
    if (!answered_.count(id))
      pending_.insert(id);
    if (command["cmd"] == "close" && answered_.count(id) && p_.close_drops_wait)
      drop_pending();
    sample(command);
    note_children();
  }

  void press(double hold_sec, const std::function<void(bool)>& key) {
    steps.push_back(fmt::format("press {:g} s", hold_sec));
    if (trace_)
      std::printf("> %s\n", steps.back().c_str());
    key(true);
    presses_.push_back(Steady::now());
    drain_for(hold_sec);
    key(false);
    drain_for(0.1);
  }

  // Ends the session: "close" (the port), "kill" (SIGKILL) or "term" (SIGTERM).
  void end(const std::string& how) {
    steps.push_back("end: " + how);
    const int pid = host_.child().pid();
    note_children();
    if (how == "close") {
      if (p_.close_drops_wait)
        drop_pending();
      host_.child().close_input();
    } else {
      ::kill(pid, how == "kill" ? SIGKILL : SIGTERM);
    }
    const auto deadline = Steady::now() + std::chrono::seconds(60);
    while (!violation) {
      auto frame = host_.next(deadline);
      if (!frame)
        break;
      take(*frame);
    }
    if (violation)
      return;
    if (!host_.ended())
      return fail("the host's output did not end within 60 s of the " + how);
    const auto status = host_.child().wait(30);
    if (how == "close") {
      if (status != 0)
        return fail(fmt::format("exit status {} after the port closed",
                                status ? std::to_string(*status) : "none (still running)"));
      for (const int id : pending_)
        return fail("no reply to " + commands_[id].dump());
    }
    check_children(how);
  }

  void drain_for(double seconds) {
    const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                           std::chrono::duration<double>(seconds));
    while (!violation) {
      auto frame = host_.next(until);
      if (!frame)
        return;
      take(*frame);
    }
  }

  int pid() { return host_.child().pid(); }

 private:
  void fail(const std::string& what) {
    if (!violation)
      violation = Violation{what};
  }

  void drop_pending() {
    for (const int id : pending_)
      answered_.insert(id);
    pending_.clear();
  }

  void take(const Json& frame) {
    if (trace_)
      std::printf("  < %s\n", frame.dump().c_str());
    if (frame.contains("unreadable"))
      return fail("an unreadable frame: " + frame.dump());
    if (frame.contains("seq") && frame["seq"].is_number()) {
      const long seq = frame["seq"].get<long>();
      if (seq <= last_seq_)
        return fail(fmt::format("seq {} after seq {}: {}", seq, last_seq_, frame.dump()));
      last_seq_ = seq;
    }
    const bool ok = frame.value("ok", false);
    if (frame.contains("id")) {
      const Json& id = frame["id"];
      if (id.is_string()) {
        if (id.get<std::string>() != awaited_barrier_)
          return fail("a reply to a ping not waited for: " + frame.dump());
        barrier_seen_ = true;
        return;
      }
      if (!id.is_number_integer() || !commands_.count(id.get<int>()))
        return fail("a reply to a command never sent: " + frame.dump());
      const int n = id.get<int>();
      if (answered_.count(n))
        return fail("a second reply to " + commands_[n].dump() + ": " + frame.dump());
      answered_.insert(n);
      ++replies;
      const bool late = pending_.erase(n) > 0;
      const Json& command = commands_[n];
      follow(command, frame);
      // A reading that answers a wait for the key needs a press of its own.
      if (late && ok && command["cmd"] == "measure" &&
          (command.contains("trigger") || !p_.measures_now)) {
        return consume_press(frame);
      }
      if (ok && command["cmd"] == "measure")
        ++readings;
      return;
    }
    if (frame.value("event", "") == "reading" && ok)
      return consume_press(frame);
  }

  // What the page would believe of the instrument, to steer the steps towards readings.
  void follow(const Json& command, const Json& reply) {
    const std::string cmd = command["cmd"];
    const std::string error = reply.value("error", "");
    if (cmd == "open" && reply.value("ok", false) && !reply.contains("already_open")) {
      opened = true;
      ever_opened_ = true;
      calibrated = false;
    }
    if (cmd == "close" || error.find("no device open") != std::string::npos) {
      opened = false;
      calibrated = false;
    }
    if (cmd == "calibrate")
      calibrated = reply.value("ok", false);
    if (error.find("calibrat") != std::string::npos && cmd != "calibrate")
      calibrated = false;
  }

  // A button reading takes the oldest press of the last 30 s that has given none yet.
  void consume_press(const Json& frame) {
    ++readings;
    const auto since = Steady::now() - std::chrono::seconds(30);
    while (!presses_.empty() && presses_.front() < since)
      presses_.pop_front();
    if (presses_.empty())
      return fail("a button reading without a press of the key: " + frame.dump());
    presses_.pop_front();
  }

  // At quiet points (the instrument closed, nothing waiting) the host's descriptors, threads
  // and memory.
  void sample(const Json& command) {
    // Only after an open: the simulated instrument (a Nix's port and its thread) stays
    // plugged in once the host has looked for it.
    if (command["cmd"] != "close" || !pending_.empty() || violation || !ever_opened_)
      return;
    const int pid = host_.child().pid();
    fds.push_back(count_entries(fmt::format("/proc/{}/fd", pid)));
    threads.push_back(status_value(pid, "Threads"));
    rss_kb.push_back(status_value(pid, "VmRSS"));
  }

  void note_children() {
    for (const auto& [pid, state] : children_of(host_.child().pid())) {
      if (state != 'Z')
        children_.insert(pid);
    }
  }

  // Within 2 s of the host's end, nothing it started may still run. Orphans come to this
  // process (a subreaper): they are reaped here, and what still runs is killed after the
  // verdict.
  void check_children(const std::string& how) {
    for (const auto& [pid, state] : children_of(::getpid())) {
      if (pid != host_.child().pid())
        children_.insert(pid);
    }
    const auto deadline = Steady::now() + std::chrono::seconds(2);
    std::set<int> left = children_;
    while (!left.empty()) {
      for (auto it = left.begin(); it != left.end();) {
        ::waitpid(*it, nullptr, WNOHANG);
        it = running(*it) ? std::next(it) : left.erase(it);
      }
      if (left.empty() || Steady::now() > deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const int pid : left) {
      std::ifstream comm(fmt::format("/proc/{}/comm", pid));
      std::string name;
      std::getline(comm, name);
      fail(fmt::format("child {} ({}) still runs 2 s after the host's end ({})", pid, name, how));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  const Profile& p_;
  HostProcess host_;
  int last_id_ = 0;
  long last_seq_ = 0;
  std::map<int, Json> commands_;
  std::set<int> answered_;
  std::set<int> pending_;
  std::deque<Steady::time_point> presses_;
  std::set<int> children_;
  std::string awaited_barrier_;
  bool barrier_seen_ = false;
  bool trace_ = std::getenv("OV_CONTRACT_TRACE") != nullptr;
  bool ever_opened_ = false;
};

std::string tail(const fs::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    last.push_back(line);
    if (last.size() > lines)
      last.pop_front();
  }
  std::string text;
  for (const auto& l : last)
    text += "    " + l + "\n";
  return text;
}

TEST_P(FaultContract, RandomCommandsUnderRandomFaults) {
  const Profile& p = GetParam();
  const double seconds = setting("OV_CONTRACT_SEC", 5);
  const double rate = setting("OV_CONTRACT_RATE", 0.03);
  const std::uint64_t seed = run_seed();
  const std::string program = (fs::path(OV_BIN_DIR) / ("ov-" + p.name + "-host")).string();
  std::mt19937_64 rng(seed * 1000003 + std::hash<std::string>()(p.name) % 1000);
  const auto stop = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                        std::chrono::duration<double>(seconds));
  int sessions = 0, steps = 0, replies = 0, readings = 0, faults = 0;
  long fd_growth = 0, thread_growth = 0, rss_growth = 0;
  while (Steady::now() < stop || sessions == 0) {
    ++sessions;
    const std::string faults_setting = fmt::format("{}:{}:0.5", seed * 1000 + sessions, rate);
    ::setenv("OV_SIM_FAULTS", faults_setting.c_str(), 1);
    write_scene(false);
    fs::remove(log_file());
    std::optional<Violation> violation;
    std::vector<std::string> session_steps;
    {
      Session session(p, program);
      // Sessions of 5 to 60 steps, the last one ending when the time is up.
      const int length = std::uniform_int_distribution<int>(5, 60)(rng);
      for (int i = 0; i < length && !session.violation && Steady::now() < stop; ++i) {
        const Json step = random_step(rng, session.opened, session.calibrated);
        ++steps;
        if (step.contains("press")) {
          session.press(step["press"].get<double>(), [&](bool key) { write_scene(key); });
        } else {
          session.command(step);
        }
      }
      if (!session.violation) {
        const int r = std::uniform_int_distribution<int>(0, 9)(rng);
        session.end(r < 6 ? "close" : r < 8 ? "kill" : "term");
      }
      violation = session.violation;
      session_steps = session.steps;
      replies += session.replies;
      readings += session.readings;
      if (session.fds.size() >= 2) {
        fd_growth = std::max(fd_growth, session.fds.back() - session.fds[0]);
        thread_growth = std::max(thread_growth, session.threads.back() - session.threads[0]);
        rss_growth = std::max(rss_growth, session.rss_kb.back() - session.rss_kb[0]);
        if (session.fds.back() > session.fds[0] || session.threads.back() > session.threads[0]) {
          violation = Violation{fmt::format(
              "descriptors {} -> {}, threads {} -> {} between the first and the last close",
              session.fds[0], session.fds.back(), session.threads[0], session.threads.back())};
        }
      }
    }
    {
      std::ifstream log(log_file());
      std::string line;
      while (std::getline(log, line))
        faults += line.find("fault injected") != std::string::npos;
    }
    if (violation) {
      std::string list;
      for (const auto& s : session_steps)
        list += "    " + s + "\n";
      ADD_FAILURE() << fmt::format(
          "ov-{}-host, seed {}, session {} (OV_SIM_FAULTS={}): {}\nsteps of the session:\n{}"
          "the host's log, last lines:\n{}rerun: OV_CONTRACT_SEED={} OV_CONTRACT_SEC={:g} "
          "OV_CONTRACT_RATE={:g} {} --gtest_filter='*FaultContract*/{}'",
          p.name, seed, sessions, faults_setting, violation->what, list, tail(log_file(), 30), seed,
          seconds, rate, ::testing::internal::GetArgvs()[0], p.name);
      return;
    }
  }
  std::printf(
      "ov-%s-host: seed %llu, %d sessions, %d steps, %d replies, %d readings, %d faults "
      "injected; between first and last close: descriptors +%ld, threads +%ld, memory %+ld kB\n",
      p.name.c_str(), static_cast<unsigned long long>(seed), sessions, steps, replies, readings,
      faults, fd_growth, thread_growth, rss_growth);
}

INSTANTIATE_TEST_SUITE_P(Hosts, FaultContract, ::testing::ValuesIn(profiles()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ov
