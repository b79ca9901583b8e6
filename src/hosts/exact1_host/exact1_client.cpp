// OVeXactClient: the helper as a child process, one framed request and answer at a time.
#include "hosts/exact1_host/exact1_client.h"

#include <chrono>

#include "base/format.h"
#include "hosts/exact1_host/exact1_protocol.h"
#include "runtime/framing.h"

namespace ov {

namespace proto = exact1_protocol;

const Grid& exact1_wavelengths() {
  static const Grid grid = [] {
    Grid g;
    for (int nm = 400; nm <= 700; nm += 10)
      g.push_back(nm);
    return g;
  }();
  return grid;
}

const char* exact1_helper_file() {
#ifdef _WIN32
  return "OVeXact.exe";
#else
  return "OVeXact";
#endif
}

std::optional<std::filesystem::path> find_exact1_helper(
    const std::filesystem::path& program_folder) {
  const auto relative = std::filesystem::path("helpers") / "OVeXact" / exact1_helper_file();
  for (const auto& root : {program_folder, program_folder.parent_path().parent_path()}) {
    std::error_code error;
    const auto candidate = root / relative;
    if (std::filesystem::is_regular_file(candidate, error))
      return candidate;
  }
  return std::nullopt;
}

OVeXactClient::OVeXactClient(std::filesystem::path helper, HelperLimits limits)
    : helper_(std::move(helper)), limits_(limits) {}

OVeXactClient::~OVeXactClient() {
  try {
    close();
  } catch (const std::exception&) {
    // The helper is ended with the process object.
  }
  stop_reader();
}

int OVeXactClient::helper_pid() const {
  return process_ ? process_->pid() : 0;
}

void OVeXactClient::start() {
  if (process_)
    return;
  try {
    process_ = std::make_unique<ChildProcess>(helper_.string(), std::vector<std::string>{},
                                              ChildOptions{.no_window = true});
  } catch (const std::exception& e) {
    throw SdkError(fmt::format("the eXact helper could not be started: {}", e.what()));
  }
  frames_ = std::make_shared<BlockingQueue<std::string>>();
  reader_ = std::thread([process = process_.get(), frames = frames_] {
    try {
      while (auto payload = read_frame(
                 [process](char* buffer, std::size_t size) {
                   return process->read_some(buffer, size);
                 },
                 proto::MAX_FRAME)) {
        frames->push(std::move(*payload));
      }
    } catch (const std::exception&) {
      // A broken stream ends the helper's answers like its end does.
    }
    frames->close();
  });
  const auto ready = next_frame(limits_.start_sec);
  if (!ready) {
    if (frames_->ended())
      give_up(ended_text("before it was ready"));
    give_up(fmt::format("the eXact helper did not start within {:g} s", limits_.start_sec));
  }
  const auto reply = proto::read_reply(*ready);
  if (!reply || !reply->ok || !reply->record.contains("ready"))
    give_up("the eXact helper did not introduce itself");
}

std::string OVeXactClient::ended_text(const std::string& when) {
  // A helper whose output ended has usually exited, or is about to.
  if (const auto status = process_->wait(2.0))
    return fmt::format("the eXact helper ended (status {}) {}", *status, when);
  return fmt::format("the eXact helper closed its output {}", when);
}

std::optional<std::string> OVeXactClient::next_frame(double limit) {
  return frames_->pop(std::chrono::duration<double>(limit));
}

void OVeXactClient::stop_reader() {
  if (reader_.joinable())
    reader_.join();
}

void OVeXactClient::give_up(const std::string& why) {
  if (process_) {
    process_->kill();
    process_->wait(5.0);
    stop_reader();
    process_.reset();
  }
  throw ExactHelperLost(why);
}

Json OVeXactClient::call(const char* op, double limit) {
  if (!process_)
    throw ExactHelperLost("the eXact helper is not running");
  const proto::Number n = ++requests_;
  const auto written = process_->write_within(encode_frame(proto::request_record(op, n)), limit);
  if (written == ChildProcess::Written::timed_out)
    give_up(fmt::format("the eXact helper did not read {} within {:g} s", op, limit));
  auto payload = written == ChildProcess::Written::all ? next_frame(limit) : std::nullopt;
  if (!payload) {
    // A helper that stopped reading has usually ended: its answers end soon after.
    if (written != ChildProcess::Written::all)
      next_frame(2.0);
    if (frames_->ended())
      give_up(ended_text(fmt::format("during {}", op)));
    give_up(written == ChildProcess::Written::all
                ? fmt::format("the eXact helper did not answer {} within {:g} s", op, limit)
                : fmt::format("the eXact helper stopped reading during {}", op));
  }
  const auto reply = proto::read_reply(*payload);
  if (!reply)
    give_up(fmt::format("the eXact helper answered {} with something unreadable", op));
  if (reply->n != n) {
    give_up(reply->n ? fmt::format("the eXact helper answered request {} while {} (request {}) "
                                   "waited: its answers are out of step",
                                   *reply->n, op, n)
                     : fmt::format("the eXact helper answered {} without its number", op));
  }
  if (!reply->ok) {
    if (reply->lost)
      throw ExactHelperLost(reply->error);
    throw SdkError(reply->error);
  }
  return reply->record;
}

std::map<std::string, std::string> OVeXactClient::connect() {
  return proto::read_identity(call(proto::CONNECT, limits_.connect_sec));
}

bool OVeXactClient::calibrated() {
  return proto::read_flag(call(proto::CALIBRATED, limits_.call_sec), "calibrated");
}

double OVeXactClient::calibration_minutes_left() {
  return proto::read_number(call(proto::MINUTES_LEFT, limits_.call_sec), "minutes");
}

void OVeXactClient::calibrate() {
  call(proto::CALIBRATE, limits_.calibrate_sec);
}

void OVeXactClient::arm() {
  call(proto::ARM, limits_.call_sec);
}

void OVeXactClient::disarm() {
  call(proto::DISARM, limits_.call_sec);
}

bool OVeXactClient::armed() {
  return proto::read_flag(call(proto::ARMED, limits_.call_sec), "armed");
}

std::optional<ConditionSpectra> OVeXactClient::poll() {
  return proto::read_reading(call(proto::POLL, limits_.call_sec));
}

void OVeXactClient::close() {
  if (!process_)
    return;
  // A helper that answers close has released the instrument; one that does not is ended.
  if (process_->write_within(encode_frame(proto::request_record(proto::CLOSE, ++requests_)),
                             limits_.call_sec) == ChildProcess::Written::all) {
    next_frame(limits_.call_sec);
  }
  process_->close_input();
  if (!process_->wait(limits_.call_sec)) {
    process_->kill();
    process_->wait(5.0);
  }
  stop_reader();
  process_.reset();
}

}  // namespace ov
