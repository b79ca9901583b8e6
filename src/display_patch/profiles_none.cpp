// Systems without a display profile to set.
#include "base/errors.h"
#include "display_patch/profiles.h"

namespace ov {

namespace {

// Reading, installing and restoring a profile each end in the same PatchError, while creating the
// backend succeeds, so the refusal comes only at the first use.
class NoProfiles final : public ProfileBackend {
 public:
  ProfileInUse in_use(const Json&) override { fail(); }
  std::filesystem::path install(const Json&, const std::string&, const std::string&,
                                const ProfileFiles&) override {
    fail();
  }
  void restore(const Json&, const Json&, const ProfileFiles&) override { fail(); }

 private:
  // Being noreturn lets in_use and install, which promise a value, end with this call and no
  // return statement.
  [[noreturn]] static void fail() {
    throw PatchError("this system has no display profile the host can set");
  }
};

}  // namespace

std::unique_ptr<ProfileBackend> system_profile_backend(const SessionOptions&) {
  return std::make_unique<NoProfiles>();
}

}  // namespace ov
