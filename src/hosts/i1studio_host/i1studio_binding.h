// What the i1Studio host needs of an i1Studio SDK binding: exactly these calls, each made while
// holding the binding's lock. The SDK knows one instrument and connects to it on its own: there
// are no handles, no enumeration and no open call.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ov {

// One spectrum as the SDK delivers it: 380-730 nm in 10 nm steps.
using I1StudioSpectrum = std::array<float, 36>;

// The status button_status gives while the key is down (1001 while it is up).
inline constexpr int I1STUDIO_KEY_PRESSED = 1000;
inline constexpr int I1STUDIO_KEY_RELEASED = 1001;

class I1StudioSdk {
 public:
  virtual ~I1StudioSdk() = default;

  // An option's value as text; empty when it has none.
  virtual std::string opt(const std::string& key) = 0;
  // An instrument is attached.
  virtual bool is_connected() = 0;
  // The knob position's name; empty when the sensor answers nothing. May throw.
  virtual std::string sensor_position() = 0;
  // Sets the measurement mode and calibrates in it, in one step; 0 on success, else an SDK code.
  virtual int calibrate_in_mode(const std::string& mode) = 0;
  // Sets the measurement mode and measures in it, in one step; 0 or an SDK code.
  virtual int trigger_in_mode(const std::string& mode) = 0;
  // The number of samples the last measurement captured.
  virtual int n_samples() = 0;
  // The spectrum of sample `index`; 0 on success, else an SDK code.
  virtual int get_spectrum(int index, I1StudioSpectrum& spectrum) = 0;
  // I1STUDIO_KEY_PRESSED while the key is down. Throws when the status cannot be read.
  virtual int button_status() = 0;
  // The SDK's text for its last error.
  virtual std::string last_error() = 0;
  // Sets the SDK option Reset to All: the SDK forgets its instrument session.
  virtual void reset_all() = 0;

  // Held around every call above; the binding may share it with threads of its own.
  std::mutex& lock() { return lock_; }

 private:
  std::mutex lock_;
};

// Makes the binding on the SDK folder. Throws SdkError "cannot load the i1Studio SDK: %s" when
// the vendor library cannot be loaded.
using I1StudioSdkFactory = std::function<std::unique_ptr<I1StudioSdk>()>;

}  // namespace ov
