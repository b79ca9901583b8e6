// The Nix host: Nix Spectro 2 and Spectro L print instruments on a USB serial port, reached
// through the wired module. No measuring key, calibration never a precondition; a failure of
// the port itself closes the host's side, a refusal of the protocol keeps the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging.h"
#include "colorimetry/color.h"
#include "hosts/common/idle_release.h"
#include "hosts/host_table.h"
#include "hosts/nix_host/nix_binding.h"
#include "runtime/host.h"

namespace ov {

inline constexpr const HostRow& NIX_ROW = host_row("nix");
inline constexpr const char* NIX_HOST_NAME = NIX_ROW.link_name.data();
inline constexpr const char* NIX_HOST_VERSION = NIX_ROW.version.data();
inline constexpr const char* NIX_INSTRUMENT = NIX_ROW.instrument.data();
inline constexpr double NIX_POLL_SEC = NIX_ROW.poll_sec;
inline constexpr const char* NIX_UNPLUGGED = "the instrument was unplugged";

int nix_host_main(const std::vector<std::string>& args);

struct NixHostDeps {
  NixWiredFactory wired;            // required; called on first need, never for ping
  ColorFactory color = load_color;  // called on first need
  SendFn send;                      // replaced by bind()
  Clock* clock = nullptr;           // the system clock when null
  Logger log;                       // the host's logger when null
};

class NixHost final : public Host {
 public:
  explicit NixHost(NixHostDeps deps);
  ~NixHost() override;

  void bind(SendFn send) override;
  HandlerTable handlers() override;
  void idle_tick() override;
  void close(const Json& record) override;
  // Reflectance needs no calibration: true for it while a session is open.
  std::optional<bool> calibrated_for(const std::string& type) override;

  Json ping(const Json& command);
  Json hello(const Json& command);
  Json open(const Json& command);
  Json state(const Json& command);
  Json calibrate(const Json& command);
  Json measure(const Json& command);
  Json listen(const Json& command);
  Json cancel(const Json& command);

 private:
  NixWired& wired();
  const Color& color();
  void require_session() const;
  std::string product_name() const;
  Json calibration_record() const;
  Json device_record() const;
  // Runs a session call: a port failure is a loss (closes, sends the event, throws);
  // any other failure is thrown as `refused` filled with its text.
  template <typename F>
  auto on_port(F&& call, const char* refused);
  void release();

  NixWiredFactory factory_;
  std::shared_ptr<NixWired> wired_;
  ColorFactory color_factory_;
  std::shared_ptr<const Color> color_;
  SendFn send_;
  Clock& clock_;
  Logger log_;

  std::unique_ptr<NixSession> session_;
  std::string port_;
  NixDevice device_;
  std::optional<std::string> calibrated_at_;
  long long counter_ = 0;
  IdleRelease idle_;
};

}  // namespace ov
