// The signals that ask a process to stop (SIGTERM, SIGINT, SIGHUP on POSIX systems): caught,
// so that the process shuts down the way it does when its work ends, instead of ending at
// once and leaving its children and state behind.
#pragma once

#include <chrono>

namespace ov {

// From now on a stop signal no longer ends the process: it is noted for stop_requested(),
// and when the process still runs `grace` later, every child process is ended
// (end_children()), so that no child outlives a stop however busy the process is. A second
// stop signal ends the process at once (after ending the children). Call once, on the main
// thread, before any other thread starts: the signals are blocked for every thread and taken
// by a thread of their own. Nothing happens on Windows, where processes are not stopped with
// signals.
void catch_stop_signals(std::chrono::duration<double> grace = std::chrono::seconds(1));

// The signal that asked this process to stop, or 0.
int stop_requested();

}  // namespace ov
