// Libraries loaded at run time: typed lookup, and errors that name the file and the symbol.
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "base/errors.h"

namespace ov {
namespace {

// Found by the system loader from its bare name, as the X libraries and libcrypto are.
constexpr const char* LIBC = "libc.so.6";

TEST(SharedLibrary, TypedFunctionsAndVariables) {
  const SharedLibrary libc(LIBC);
  EXPECT_EQ(libc.file(), LIBC);
  EXPECT_EQ(libc.function<int(int)>("abs")(-7), 7);
  EXPECT_EQ(libc.function<decltype(::labs)>("labs")(-8L), 8L);
  // lgamma leaves the sign of the gamma function in libm's own variable signgam.
  const SharedLibrary libm("libm.so.6");
  libm.function<double(double)>("lgamma")(-0.5);
  EXPECT_EQ(libm.variable<int>("signgam"), -1);
  libm.function<double(double)>("lgamma")(0.5);
  EXPECT_EQ(libm.variable<int>("signgam"), 1);
  EXPECT_EQ(libc.find_function<int(int)>("ov_no_such_function"), nullptr);
}

TEST(SharedLibrary, ErrorsNameTheFileAndTheSymbol) {
  try {
    const SharedLibrary missing("/nonexistent/libov-missing.so.1");
    FAIL() << "a missing file loaded";
  } catch (const SdkError& e) {
    // The file is named once, followed by the system loader's reason.
    EXPECT_EQ(std::string(e.what()),
              "cannot load /nonexistent/libov-missing.so.1: cannot open shared object file: No "
              "such file or directory");
  }
  const SharedLibrary libc(LIBC);
  try {
    libc.function<void()>("ov_no_such_function");
    FAIL() << "a missing function was found";
  } catch (const SdkError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot find ov_no_such_function in libc.so.6");
  }
  EXPECT_THROW(libc.variable<int>("ov_no_such_variable"), SdkError);
}

TEST(SharedLibrary, MovedLibraryStaysLoaded) {
  SharedLibrary first(LIBC);
  SharedLibrary second(std::move(first));
  EXPECT_EQ(second.function<int(int)>("abs")(-1), 1);
  SharedLibrary third("libm.so.6");
  third = std::move(second);  // libm is released, libc moves over
  EXPECT_EQ(third.file(), LIBC);
  EXPECT_EQ(third.function<int(int)>("abs")(-2), 2);
}

}  // namespace
}  // namespace ov
