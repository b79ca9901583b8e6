// SHA-1 through CommonCrypto.
#include <CommonCrypto/CommonDigest.h>

#include "base/hex.h"
#include "platform/sha1.h"

namespace ov {

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[CC_SHA1_DIGEST_LENGTH];
  CC_SHA1(bytes.data(), static_cast<CC_LONG>(bytes.size()), digest);
  return hex_lower(digest);
}

}  // namespace ov
