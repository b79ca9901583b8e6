// The eXact host: the first-generation X-Rite eXact, driven through the helper program
// OVeXact. A reading comes only from a press of the instrument: measure arms it and is
// answered by the next press or its timeout; listen keeps it armed and turns presses into
// button events. Whether it is calibrated is the instrument's own answer.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "colorimetry/color.h"
#include "hosts/common/armed_wait.h"
#include "hosts/common/idle_release.h"
#include "hosts/exact1_host/exact1_client.h"
#include "hosts/host_table.h"
#include "runtime/host.h"

namespace ov {

inline constexpr const HostRow& EXACT1_ROW = host_row("exact1");
inline constexpr const char* EXACT1_HOST_NAME = EXACT1_ROW.link_name.data();
inline constexpr const char* EXACT1_HOST_VERSION = EXACT1_ROW.version.data();
inline constexpr const char* EXACT1_INSTRUMENT = EXACT1_ROW.instrument.data();
inline constexpr double EXACT1_POLL_SEC = EXACT1_ROW.poll_sec;
inline constexpr double EXACT1_REARM_SEC = 1.0;
inline constexpr double EXACT1_PRESS_TIMEOUT_SEC = 60.0;
inline constexpr const char* EXACT1_NO_PRESS =
    "no press within the timeout - press the instrument onto the sample";

int exact1_host_main(const std::vector<std::string>& args);

struct Exact1HostDeps {
  // The helper program, or nothing when it is not installed (the lookup beside the program).
  std::function<std::optional<std::filesystem::path>()> find_helper;
  std::function<bool()> rosetta = rosetta_available;
  HelperLimits limits;
  ColorFactory color = load_color;
  SendFn send;
  Clock* clock = nullptr;
  Logger log;
};

class Exact1Host final : public Host {
 public:
  explicit Exact1Host(Exact1HostDeps deps);
  ~Exact1Host() override;

  void bind(SendFn send) override;
  HandlerTable handlers() override;
  void idle_tick() override;
  void close(const Json& record) override;
  std::optional<bool> calibrated_for(const std::string& type) override;

  Json ping(const Json& command);
  Json hello(const Json& command);
  Json open(const Json& command);
  Json state(const Json& command);
  Json calibrate(const Json& command);
  HandlerResult measure(const Json& command);
  Json listen(const Json& command);
  Json cancel(const Json& command);

  // The helper's process id while a client runs (tests end it), else 0.
  int helper_pid() const { return client_ ? client_->helper_pid() : 0; }

 private:
  struct Request {
    Json id;  // null when the command had none
    std::string type;
    double deadline = 0;
  };

  void require_client() const;
  // Runs a client call; a lost helper or instrument is a loss, then fails with its text.
  template <typename F>
  auto guarded(F&& call);
  bool instrument_calibrated();
  Json calibration_record();
  Json device_record();
  // Sends the pending request's late reply.
  void answer(const Request& request, Json result);
  void deliver(const ConditionSpectra& spectra);
  void loss(const std::string& reason);
  void release();
  void tick();
  const Color& color();

  std::function<std::optional<std::filesystem::path>()> find_helper_;
  std::function<bool()> rosetta_;
  HelperLimits limits_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  SendFn send_;
  Clock& clock_;
  Logger log_;
  ArmedWait delivery_;  // only its delivery: late replies and button events

  std::unique_ptr<OVeXactClient> client_;
  std::map<std::string, std::string> identity_;
  std::optional<std::string> calibrated_at_;
  std::optional<std::string> listen_type_;
  std::optional<Request> request_;
  std::optional<double> rearm_at_;
  long long counter_ = 0;
  IdleRelease idle_;
};

}  // namespace ov
