// SHA-1 through OpenSSL's libcrypto.
#include <openssl/sha.h>

#include "base/hex.h"
#include "platform/sha1.h"

namespace ov {

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), digest);
  return hex_lower(digest);
}

}  // namespace ov
