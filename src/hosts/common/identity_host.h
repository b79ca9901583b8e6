// A host that knows only its identity: it answers ping and hello and the common commands.
// Personalities whose instrument is not built yet run it.
#pragma once

#include <string>

#include "hosts/host_table.h"
#include "runtime/host.h"
#include "runtime/serve.h"

namespace ov {

// The member naming the host runtime's version in hello replies.
inline constexpr const char* RUNTIME_KEY = "runtime";
// The version of the runtime the host was built with, as three dotted numbers.
std::string runtime_version();

// The members of a host's ping reply, from its row: the link name, the host's version, the
// instrument word and, where the row says so, the measurement types.
Json ping_record(const HostRow& row);

// The host of a row of the host table, knowing only that row.
class IdentityHost : public Host {
 public:
  explicit IdentityHost(const HostRow& row) : row_(row) {}
  void bind(SendFn send) override { send_ = std::move(send); }
  HandlerTable handlers() override;
  void idle_tick() override {}
  void close(const Json& /*record*/) override {}

  Json ping() const;
  Json hello() const;

 private:
  const HostRow& row_;
  SendFn send_;
};

// Runs the IdentityHost of `row` under the serve loop with `options`; its logger is named
// after the row's link name.
int run_identity_host(const HostRow& row, const HostArgs& args, const ServeOptions& options);

}  // namespace ov
