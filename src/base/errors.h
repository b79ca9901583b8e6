// The error kinds a handler raises; dispatch turns them into "Kind: message" reply texts.
#pragma once

#include <stdexcept>
#include <string>

namespace ov {

// Base of every error kind that reaches a page. kind() is the name put before ": ".
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
  std::string text() const { return std::string(kind()) + ": " + what(); }
};

// A refusal that tells the operator what to do, or a failure an SDK reported.
class SdkError : public HostError {
 public:
  using HostError::HostError;
  const char* kind() const noexcept override { return "SdkError"; }
};

// Failures of the display patch subsystem.
class PatchError : public HostError {
 public:
  using HostError::HostError;
  const char* kind() const noexcept override { return "PatchError"; }
};

// A command member that is missing or does not convert to what the command needs.
class RequestError : public HostError {
 public:
  using HostError::HostError;
  const char* kind() const noexcept override { return "RequestError"; }
};

// The general failure kind of a host whose refusals carry no kind of their own (the
// i1Display's).
class RuntimeError : public HostError {
 public:
  using HostError::HostError;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// The reply text for any exception: "Kind: message". A std::system_error (the system refused:
// a program that cannot start, a file that cannot be written) carries the kind "OSError";
// other exceptions that are not HostErrors are the implementation's own faults and carry the
// kind "InternalError".
std::string error_text(const std::exception& e);

}  // namespace ov
