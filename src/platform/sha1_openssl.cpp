// SHA-1 through OpenSSL's libcrypto, loaded on the first fingerprint: the program starts without
// it.
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <string>

#include "base/hex.h"
#include "platform/sha1.h"
#include "platform/shared_library.h"

namespace ov {

namespace {

// libcrypto of the major version whose header this file was compiled with.
const std::string CRYPTO_LIBRARY = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);

// Throws SdkError when libcrypto or its SHA1 cannot be loaded; the next call tries again.
decltype(&::SHA1) sha1_function() {
  static const SharedLibrary crypto(CRYPTO_LIBRARY);
  static const auto sha1 = crypto.function<decltype(::SHA1)>("SHA1");
  return sha1;
}

}  // namespace

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  sha1_function()(bytes.data(), bytes.size(), digest);
  return hex_lower(digest);
}

}  // namespace ov
