// SHA-1 through the Windows CNG primitives (bcrypt).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "base/hex.h"
#include "platform/sha1.h"

namespace ov {

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) {
    throw std::runtime_error("SHA-1 is not available");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::uint8_t digest[20];
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes a ULONG length: feed large inputs in pieces.
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    ok = BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done), piece, 0) == 0;
    done += piece;
  }
  ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  if (hash != nullptr)
    BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok)
    throw std::runtime_error("SHA-1 failed");
  return hex_lower(digest);
}

}  // namespace ov
