// The host's handle on a running painter: its process, the reader thread that sorts the
// painter's lines, and the questions the host asks it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/blocking_queue.h"
#include "platform/child_process.h"

namespace ov {

using Seconds = std::chrono::duration<double>;
using Position = std::array<double, 2>;

// What a command answers once the operator pressed Esc in the patch window.
inline constexpr std::string_view STOPPED_TEXT = "the operator stopped the run (Esc)";

// How long the host waits for a painter. The defaults are the product's; tests shorten them.
struct PainterTiming {
  Seconds ready{15.0};   // the first answer, "ready"
  Seconds answer{10.0};  // every other answer, and the painter taking each line
  Seconds quit{3.0};     // the process's end after "quit", before it is killed
  Seconds poll{0.1};     // the longest single wait on the answer queue
};

// What started a painter: the program and its arguments.
struct PainterCommand {
  std::string program;
  std::vector<std::string> args;
};

// A flag one thread sets and another reads or clears.
class Flag {
 public:
  void set() { value_.store(true); }
  void clear() { value_.store(false); }
  bool is_set() const { return value_.load(); }

 private:
  std::atomic<bool> value_{false};
};

class Painter {
 public:
  // Starts the painter (standard error discarded, no console window on Windows) and its
  // reader thread. A program that cannot be started throws std::system_error.
  explicit Painter(const PainterCommand& command, const PainterTiming& timing = {});
  // Quits the painter (see quit()) and ends the reader thread.
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Sends `line` and waits for the answer beginning with `expect`; returns the rest of that
  // answer, trimmed. Throws PatchError: the operator stopped the run (Esc) when the painter has
  // closed or ended, the patch window is gone when a painter that still runs cannot take the
  // line, the patch window did not answer 'expect' when the painter does not take the line
  // within `timeout` (it is then ended), and the failures of wait_for(). `timeout` defaults to
  // the timing's answer time and limits the write and the wait for the answer each.
  std::string ask(std::string_view line, std::string_view expect,
                  std::optional<Seconds> timeout = std::nullopt);
  // Waits for the answer beginning with `expect`, dropping any other answer on the way so that
  // a stale answer never satisfies a later question. Throws PatchError: the patch window did
  // not answer 'expect' after `timeout`; patch window: <answer> for an error answer; the
  // operator stopped the run (Esc) once the painter has closed and no answer is left.
  std::string wait_for(std::string_view expect, std::optional<Seconds> timeout = std::nullopt);
  // Tells the painter to quit and waits up to the timing's quit time for it to end, then kills
  // it. Never throws.
  void quit();

  // Set by "key space" (Space, Return or a click); the host clears it before it asks.
  Flag& ready_pressed() { return shared_->ready_pressed; }
  // Set by "closed" (Esc) or by the end of the painter's output.
  bool closed() const { return shared_->closed.is_set(); }
  // The disc centre the painter last reported, or the host last set.
  std::optional<Position> position() const;
  void set_position(std::optional<Position> position);

  const PainterTiming& timing() const { return timing_; }

 private:
  // What the reader thread shares with the command thread.
  struct Shared {
    BlockingQueue<std::string> answers;
    Flag ready_pressed;
    Flag closed;
    mutable std::mutex position_mutex;
    std::optional<Position> position;
  };

  static void read_lines(ChildProcess& process, Shared& shared);

  PainterTiming timing_;
  std::unique_ptr<ChildProcess> process_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread reader_;
  bool quit_ = false;
};

}  // namespace ov
