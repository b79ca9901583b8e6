// Keeping a Mac awake with the system's caffeinate program.
#include <system_error>

#include "hosts/i1display_host/keep_awake.h"

namespace ov {

CaffeinateKeepAwake::CaffeinateKeepAwake(std::string program, Logger log, Clock& clock,
                                         long process_id)
    : program_(std::move(program)), log_(std::move(log)), clock_(clock), process_id_(process_id) {}

CaffeinateKeepAwake::~CaffeinateKeepAwake() {
  release();
}

std::unique_ptr<ChildProcess> CaffeinateKeepAwake::start(const std::vector<std::string>& args) {
  try {
    ChildOptions options;
    options.discard_errors = true;
    auto child = std::make_unique<ChildProcess>(program_, args, options);
    // Nothing is said to it and nothing it says is read.
    child->close_input();
    child->close_output();
    return child;
  } catch (const std::system_error& e) {
    log_->debug("caffeinate not started: {}", e.what());
    return nullptr;
  }
}

void CaffeinateKeepAwake::hold() {
  // An assertion that ended by itself (killed from outside) is started again.
  if (assertion_ && !assertion_->wait(0).has_value())
    return;
  // -d: the display stays on; -i: the system does not idle-sleep; -w: until this process ends,
  // so that the assertion never outlives the host.
  assertion_ = start({"-d", "-i", "-w", std::to_string(process_id_)});
}

void CaffeinateKeepAwake::release() {
  if (assertion_) {
    assertion_->kill();
    assertion_->wait(1.0);
    assertion_.reset();
  }
}

void CaffeinateKeepAwake::user_active() {
  const double now = clock_.monotonic();
  if (now - last_declaration_ < USER_ACTIVE_EVERY_SEC)
    return;
  last_declaration_ = now;
  // The previous declaration runs out by itself (it has at most 10 s left); the one before it
  // has ended and is reaped here.
  previous_declaration_ = std::move(declaration_);
  declaration_ = start({"-u", "-t", USER_ACTIVE_LASTS_SEC});
}

}  // namespace ov
