// Stop signals on macOS and Linux: blocked everywhere and taken by sigwait on a thread.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/child_process.h"
#include "platform/stop_signals.h"

namespace ov {

namespace {

std::atomic<int> requested{0};

}  // namespace

void catch_stop_signals(std::chrono::duration<double> grace) {
  static std::atomic<bool> caught{false};
  if (caught.exchange(true))
    return;
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops, grace] {
    int signal = 0;
    while (::sigwait(&stops, &signal) != 0) {
    }
    requested = signal;
    // The first stop: the process shuts down by itself, or its children are ended for it.
    std::thread([grace] {
      std::this_thread::sleep_for(grace);
      end_children();
    }).detach();
    while (::sigwait(&stops, &signal) != 0) {
    }
    end_children();
    ::_exit(128 + signal);
  }).detach();
}

int stop_requested() {
  return requested.load();
}

}  // namespace ov
