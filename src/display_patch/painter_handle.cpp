// The painter handle: one reader thread per painter sorts its lines into flags, the position
// and the answer queue; the command thread only ever polls.
#include "display_patch/painter_handle.h"

#include "base/errors.h"
#include "base/format.h"
#include "display_patch/painter_protocol.h"

namespace ov {

namespace pp = painter_protocol;

Painter::Painter(const PainterCommand& command, const PainterTiming& timing)
    : timing_(timing),
      process_(std::make_unique<ChildProcess>(
          command.program, command.args, ChildOptions{.discard_errors = true, .no_window = true})) {
  reader_ = std::thread(&Painter::read_lines, std::ref(*process_), std::ref(*shared_));
}

Painter::~Painter() {
  quit();
  // The process has ended, so its output has ended and the reader with it.
  if (reader_.joinable())
    reader_.join();
}

void Painter::read_lines(ChildProcess& process, Shared& shared) {
  std::string pending;
  char buffer[4096];
  const auto take = [&shared](std::string_view line) {
    const auto read = pp::read_painter_line(line);
    if (!read)
      return;  // a "position" line whose numbers cannot be read
    switch (read->kind) {
      case pp::PainterLine::Kind::KeySpace:
        shared.ready_pressed.set();
        break;
      case pp::PainterLine::Kind::Closed:
        shared.closed.set();
        break;
      case pp::PainterLine::Kind::Position: {
        const std::lock_guard lock(shared.position_mutex);
        shared.position = Position{read->fx, read->fy};
        break;
      }
      case pp::PainterLine::Kind::Answer:
        shared.answers.push(read->text);
        break;
    }
  };
  try {
    for (;;) {
      const std::size_t got = process.read_some(buffer, sizeof buffer);
      if (got == 0)
        break;
      pending.append(buffer, got);
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        take(pp::strip_line_end(std::string_view(pending).substr(start, end + 1 - start)));
      }
      pending.erase(0, start);
    }
  } catch (const std::exception&) {
    // A read error ends the painter's output like its end does.
  }
  shared.closed.set();
  shared.answers.close();
}

std::string Painter::ask(std::string_view line, std::string_view expect,
                         std::optional<Seconds> timeout) {
  if (closed())
    throw PatchError(std::string(STOPPED_TEXT));
  if (quit_)
    throw PatchError("the patch window is gone");
  // A painter that stops reading gets the time it has for an answer to take the line; then
  // it is ended, as its input would hold half a line.
  const Seconds limit = timeout.value_or(timing_.answer);
  switch (process_->write_within(std::string(line) + "\n", limit.count())) {
    case ChildProcess::Written::all:
      break;
    case ChildProcess::Written::failed:
      // A painter that has ended cannot take the line either: that is the end of the run,
      // which its reader tells a moment later, whichever of the two comes first.
      if (closed() || process_->wait(timing_.poll.count()).has_value())
        throw PatchError(std::string(STOPPED_TEXT));
      throw PatchError("the patch window is gone");
    case ChildProcess::Written::timed_out:
      throw PatchError(fmt::format("the patch window did not answer '{}'", expect));
  }
  return wait_for(expect, timeout);
}

std::string Painter::wait_for(std::string_view expect, std::optional<Seconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            timeout.value_or(timing_.answer));
  for (;;) {
    const Seconds left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0)
      throw PatchError(fmt::format("the patch window did not answer '{}'", expect));
    const std::optional<std::string> answer = shared_->answers.pop(std::min(left, timing_.poll));
    if (!answer) {
      if (closed())
        throw PatchError(std::string(STOPPED_TEXT));
      continue;
    }
    if (pp::is_error_answer(*answer))
      throw PatchError("patch window: " + *answer);
    if (auto rest = pp::answer_rest(*answer, expect))
      return *rest;
  }
}

void Painter::quit() {
  if (quit_)
    return;
  quit_ = true;
  if (!process_->wait(0).has_value()) {
    process_->write_within("quit\n", timing_.quit.count());
    if (!process_->wait(timing_.quit.count()).has_value()) {
      process_->kill();
      process_->wait(5.0);
    }
  }
  process_->close_input();
}

std::optional<Position> Painter::position() const {
  const std::lock_guard lock(shared_->position_mutex);
  return shared_->position;
}

void Painter::set_position(std::optional<Position> position) {
  const std::lock_guard lock(shared_->position_mutex);
  shared_->position = position;
}

}  // namespace ov
