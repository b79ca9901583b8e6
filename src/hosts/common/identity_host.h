// A host that knows only its identity: it answers ping and hello and the common commands.
// Personalities whose instrument is not built yet run it.
#pragma once

#include <string>
#include <vector>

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

struct HostIdentity {
  std::string host;                // the link name, also the logger's name
  std::string version;             // the host's own version
  std::string instrument;          // the instrument word
  std::vector<std::string> types;  // measurement types, in order
  bool ping_has_types = true;
};

class IdentityHost : public Host {
 public:
  explicit IdentityHost(HostIdentity identity) : identity_(std::move(identity)) {}
  void bind(SendFn send) override { send_ = std::move(send); }
  HandlerTable handlers() override;
  void idle_tick() override {}
  void close(const Json& /*record*/) override {}

  Json ping() const;
  Json hello() const;

 private:
  HostIdentity identity_;
  SendFn send_;
};

// Runs an IdentityHost under the serve loop with `options`.
int run_identity_host(const HostIdentity& identity, const HostArgs& args,
                      const ServeOptions& options);

}  // namespace ov
