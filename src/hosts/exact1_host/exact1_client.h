// The eXact helper-client module: OVeXactClient runs the helper program OVeXact as a child
// process and speaks the framed protocol of exact1_protocol.h with it over its pipes, each
// call waiting at most its time limit. The helper's standard error goes to this process's,
// that is to the host's log. Also here: the helper lookup, the instrument's wavelengths and
// the Rosetta test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/json.h"
#include "platform/blocking_queue.h"
#include "platform/child_process.h"
#include "readings/readings.h"

namespace ov {

// The instrument's grid: 400-700 nm in 10 nm steps.
const Grid& exact1_wavelengths();

// The helper program's file name on this system.
const char* exact1_helper_file();
// The helper: helpers/OVeXact/<file> under `program_folder`, then under the folder two levels
// above it; the first that exists, or nothing.
std::optional<std::filesystem::path> find_exact1_helper(
    const std::filesystem::path& program_folder);

// Whether Rosetta 2 can run the helper. On macOS: true on an Intel Mac (the helper runs as it
// is) and on Apple silicon when Rosetta is installed, false when it is not; throws
// std::runtime_error when the system cannot tell. On other systems the helper runs natively
// and the test does not apply: it throws saying so.
bool rosetta_available();

// A failure that leaves the helper or the instrument gone: the helper ended or stopped
// answering (it is then ended), or it reported the instrument lost.
class ExactHelperLost : public SdkError {
 public:
  using SdkError::SdkError;
};

// How long each call waits for the helper's answer.
struct HelperLimits {
  double start_sec = 15.0;
  double connect_sec = 30.0;
  double calibrate_sec = 120.0;
  double call_sec = 5.0;
};

class OVeXactClient {
 public:
  // The helper is not started yet.
  explicit OVeXactClient(std::filesystem::path helper, HelperLimits limits = {});
  ~OVeXactClient();
  OVeXactClient(const OVeXactClient&) = delete;
  OVeXactClient& operator=(const OVeXactClient&) = delete;

  const std::filesystem::path& helper() const { return helper_; }
  // Starts the helper and waits for its ready message.
  void start();
  // The helper connects the instrument: its identity (the keys of IDENTITY_KEYS it gave).
  std::map<std::string, std::string> connect();
  bool calibrated();
  double calibration_minutes_left();
  // Blocks until the white-tile calibration is done.
  void calibrate();
  void arm();
  void disarm();
  bool armed();
  // A reading a press produced since the last poll, or nothing. Never waits for a press.
  std::optional<ConditionSpectra> poll();
  // Stops the helper, which releases the instrument. Closing twice does nothing.
  void close();
  // The helper's process id while it runs, else 0.
  int helper_pid() const;

 private:
  // Sends `op` and returns the helper's answer, waiting at most `limit` seconds.
  Json call(const char* op, double limit);
  // Takes the next frame from the helper, waiting at most `limit` seconds.
  std::optional<std::string> next_frame(double limit);
  // What happened to a helper whose output ended, `when` ("during poll") told.
  std::string ended_text(const std::string& when);
  // Ends the helper at once and fails with ExactHelperLost `why`.
  [[noreturn]] void give_up(const std::string& why);
  void stop_reader();

  std::filesystem::path helper_;
  HelperLimits limits_;
  std::unique_ptr<ChildProcess> process_;
  std::shared_ptr<BlockingQueue<std::string>> frames_;
  std::thread reader_;
  std::int64_t requests_ = 0;  // the number of the last request sent
};

}  // namespace ov
