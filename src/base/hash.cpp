#include "base/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace zelk::base {

Hash32 Sha256(ByteView data) {
  Hash32 out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; a hash we cannot compute is not recoverable.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

Hash32 DoubleSha256(ByteView data) {
  Hash32 first = Sha256(data);
  return Sha256(ByteView(first));
}

}  // namespace zelk::base
