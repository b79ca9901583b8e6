// Work done apart from this process: in a child forked from it, answering through a pipe, and
// given up after a time limit. For calls into a server that may stop answering (an X server
// that hangs would otherwise hang the caller with it). POSIX only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace ov {

// The child ended without answering: it crashed, or the work ended the process.
class ApartEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `work` in a forked child and returns what it returned; nullopt when it did not answer
// within `limit`, and the child is then killed. The child ends when `work` returns or throws,
// without running this process's exit handlers. Throws std::system_error when no child can be
// started, ApartEnded when the child ended without an answer.
std::optional<std::string> run_apart(const std::function<std::string()>& work,
                                     std::chrono::milliseconds limit);

}  // namespace ov
