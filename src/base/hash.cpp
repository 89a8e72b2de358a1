#include "base/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace zelk::base {
namespace {

// EVP_sha256() triggers an implementation lookup on every digest; fetching once and keeping a
// context per thread makes short hashes (addresses, checksums) several times cheaper.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

struct CtxHolder {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~CtxHolder() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Hash32 Sha256(ByteView data) {
  thread_local CtxHolder holder;
  Hash32 out{};
  unsigned int len = 0;
  // These only fail on allocation failure; a hash we cannot compute is not recoverable.
  if (holder.ctx == nullptr || EVP_DigestInit_ex2(holder.ctx, Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(holder.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(holder.ctx, out.data(), &len) != 1) {
    std::abort();
  }
  return out;
}

Hash32 DoubleSha256(ByteView data) {
  Hash32 first = Sha256(data);
  return Sha256(ByteView(first));
}

}  // namespace zelk::base
