// What the i1Pro host needs of an i1Pro SDK binding: exactly these calls, each made while
// holding the binding's lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace ov {

// An SDK device handle, opaque to the host.
using I1ProDevice = std::uintptr_t;
// One spectrum as the SDK delivers it: 380-730 nm in 10 nm steps.
using I1ProSpectrum = std::array<float, 36>;

// The status button_status gives while the key is down.
inline constexpr int E_BUTTON_IS_PRESSED = 1000;

class I1ProSdk {
 public:
  virtual ~I1ProSdk() = default;

  // Fills `devices` with the attached devices' handles; 0 on success, else an SDK code.
  virtual int get_devices(std::vector<I1ProDevice>& devices) = 0;
  // 0 on success, else an SDK code.
  virtual int open_device(I1ProDevice device) = 0;
  // The SDK's text for its last error.
  virtual std::string last_error_text() = 0;
  // A device option's text; empty when it has none.
  virtual std::string opt(I1ProDevice device, const std::string& key) = 0;
  // 0 on success, else an SDK code.
  virtual int set_option(I1ProDevice device, const std::string& key, const std::string& value) = 0;
  // Fills `buffer` with zero-terminated text; 0 on success, else an SDK code.
  virtual int get_global(const std::string& key, std::span<char> buffer) = 0;
  virtual void set_global(const std::string& key, const std::string& value) = 0;
  // Calibrates the current mode only; 0 on success.
  virtual int calibrate(I1ProDevice device) = 0;
  // One measurement in the current mode; 0 on success.
  virtual int trigger(I1ProDevice device) = 0;
  // The current condition's spectrum of the last measurement; 0 on success.
  virtual int get_spectrum(I1ProDevice device, I1ProSpectrum& spectrum, int index) = 0;
  // E_BUTTON_IS_PRESSED while the key is down. Throws when the status cannot be read.
  virtual int button_status(I1ProDevice device) = 0;
  virtual void close_device(I1ProDevice device) = 0;

  // Held around every call above; the binding may share it with threads of its own.
  std::mutex& lock() { return lock_; }

 private:
  std::mutex lock_;
};

// Makes the binding of one generation (true: i1Pro 3, false: i1Pro 2). Throws SdkError
// "cannot load the i1Pro %s SDK: %s" when that generation's library cannot be loaded.
using I1ProSdkFactory = std::function<std::unique_ptr<I1ProSdk>(bool generation3)>;

}  // namespace ov
