// The wired module on a real Nix: real ports, no cable protocol.
#include "hosts/nix_host/vendor_nix.h"

#include "base/errors.h"
#include "base/format.h"
#include "platform/serial_port.h"

namespace ov {

namespace {

class VendorNixSession final : public NixSession {
 public:
  explicit VendorNixSession(std::string port) : port_(std::move(port)) {}

  NixDevice open() override {
    // Opening is real, so that a port that is missing or held by another program says so.
    SerialPort port(port_, NIX_BAUD);
    port.close();
    throw SdkError(fmt::format(
        "the port {} opened, but this build has no adapter for the Nix cable protocol - use a "
        "build with the Nix adapter, or OV_SIMULATE=nix for the simulated instrument",
        port_));
  }
  const NixDevice& device() const override { return device_; }
  void calibrate() override {
    throw SdkError("this build has no adapter for the Nix cable protocol");
  }
  ConditionSpectra measure() override {
    throw SdkError("this build has no adapter for the Nix cable protocol");
  }
  void close() override {}

 private:
  std::string port_;
  NixDevice device_;
};

class VendorNixWired final : public NixWired {
 public:
  std::vector<std::string> find_ports() override { return list_serial_ports(); }
  std::unique_ptr<NixSession> session(const std::string& port) override {
    return std::make_unique<VendorNixSession>(port);
  }
};

}  // namespace

NixWiredFactory vendor_nix_factory() {
  return [] { return std::make_shared<VendorNixWired>(); };
}

}  // namespace ov
