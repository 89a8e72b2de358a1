#include "wallet/keys.h"

#include <gmpxx.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>

#include "base/bigint.h"
#include "base/hash.h"
#include "base/hex.h"
#include "wallet/base58.h"

namespace zelk::wallet {
namespace {

using base::Bytes;
using base::ByteView;
using Scalar = std::array<uint8_t, 32>;

consteval Scalar FromHex(const char (&hex)[65]) {
  Scalar out{};
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

constexpr char kCurveName[] = "prime256v1";
// Group order N, floor(N/2) and the field prime p of P-256, big-endian.
constexpr Scalar kOrder = FromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
constexpr Scalar kHalfOrder =
    FromHex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
constexpr Scalar kPrime = FromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
// Uncompressed base point, used only to give each thread's verification key a valid start.
constexpr uint8_t kGenerator[65] = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4,
    0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8,
    0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a,
    0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40,
    0x68, 0x37, 0xbf, 0x51, 0xf5};

int Compare(const uint8_t* a, const Scalar& b) { return std::memcmp(a, b.data(), b.size()); }
bool IsZero(const uint8_t* a) {
  return std::all_of(a, a + 32, [](uint8_t b) { return b == 0; });
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using BuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;

// The reason of the oldest queued OpenSSL error, or `fallback`; empties the queue.
std::string TakeOpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// OpenSSL 3.0's EVP layer neither derives the public point when a key is imported from the
// scalar alone nor offers any other operation that yields d*G, so this one derivation uses the
// EC point arithmetic API, on a group built once and only read afterwards.
const EC_GROUP* Curve() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

base::Result<std::array<uint8_t, 33>> DerivePublicKey(const BIGNUM* d) {
  const EC_GROUP* group = Curve();
  PointPtr q(group != nullptr ? EC_POINT_new(group) : nullptr);
  BnCtxPtr ctx(BN_CTX_secure_new());
  std::array<uint8_t, 33> out{};
  if (!q || !ctx || EC_POINT_mul(group, q.get(), d, nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_COMPRESSED, out.data(), out.size(),
                         ctx.get()) != out.size()) {
    return base::Fail("wallet: derive public key: " +
                      TakeOpenSslError("point multiplication failed"));
  }
  return out;
}

base::Result<PkeyPtr> ImportKeyPair(const BIGNUM* d, const std::array<uint8_t, 33>& pub) {
  BuilderPtr builder(OSSL_PARAM_BLD_new());
  ParamsPtr params;
  if (builder &&
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) &&
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size())) {
    params.reset(OSSL_PARAM_BLD_to_param(builder.get()));
  }
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return base::Fail("wallet: import private key: " + TakeOpenSslError("import failed"));
  }
  return PkeyPtr(raw);
}

// s -> N - s for 0 < s < N, on 32 big-endian bytes.
void NegateModOrder(uint8_t* s) {
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = kOrder[i] - s[i] - borrow;
    borrow = v < 0;
    s[i] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
}

// DER INTEGER of a positive 32-byte big-endian value; returns the bytes written (at most 35).
size_t PutDerInteger(const uint8_t* v, uint8_t* out) {
  size_t skip = 0;
  while (skip < 31 && v[skip] == 0) ++skip;
  size_t len = 32 - skip;
  bool pad = (v[skip] & 0x80) != 0;
  out[0] = 0x02;
  out[1] = static_cast<uint8_t>(len + pad);
  out[2] = 0x00;
  std::memcpy(out + 2 + pad, v + skip, len);
  return 2 + pad + len;
}

// SEQUENCE { r, s } as OpenSSL's verifier expects it; at most 72 bytes.
size_t EncodeDerSignature(const uint8_t* r, const uint8_t* s, uint8_t* out) {
  size_t len = PutDerInteger(r, out + 2);
  len += PutDerInteger(s, out + 2 + len);
  out[0] = 0x30;
  out[1] = static_cast<uint8_t>(len);
  return len + 2;
}

struct FieldConstants {
  mpz_class p = base::BigFromBytes(kPrime);
  mpz_class b{"5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b", 16};
  // p = 3 (mod 4), so a square root of a quadratic residue v is v^((p+1)/4).
  mpz_class sqrt_exponent = (p + 1) / 4;
};

const FieldConstants& Field() {
  static const FieldConstants constants;
  return constants;
}

// Turns a compressed key (prefix checked, x < p) into the uncompressed form. OpenSSL's own
// decompression goes through a generic modular square root that costs about twice as much
// as GMP's; OpenSSL still checks the resulting point is on the curve when it is imported.
bool Decompress(const uint8_t* compressed, uint8_t* uncompressed) {
  const FieldConstants& f = Field();
  mpz_class x = base::BigFromBytes(ByteView(compressed + 1, 32));
  mpz_class rhs = x * x * x - 3 * x + f.b;
  mpz_mod(rhs.get_mpz_t(), rhs.get_mpz_t(), f.p.get_mpz_t());
  mpz_class y;
  mpz_powm(y.get_mpz_t(), rhs.get_mpz_t(), f.sqrt_exponent.get_mpz_t(), f.p.get_mpz_t());
  mpz_class check = y * y;
  mpz_mod(check.get_mpz_t(), check.get_mpz_t(), f.p.get_mpz_t());
  if (check != rhs) return false;  // x^3 - 3x + b has no root: x is not on the curve
  bool want_odd = compressed[0] == 0x03;
  if ((mpz_odd_p(y.get_mpz_t()) != 0) != want_odd) {
    if (y == 0) return false;
    y = f.p - y;
  }
  auto y_bytes = base::BigToHash32(y);
  if (!y_bytes) return false;
  uncompressed[0] = 0x04;
  std::memcpy(uncompressed + 1, compressed + 1, 32);
  std::memcpy(uncompressed + 33, y_bytes->data(), 32);
  return true;
}

// Importing a key from parameters for every signature costs more than the verification
// itself. Each thread therefore keeps one P-256 key whose public point is replaced per call,
// and one context that is initialised again per call so it always works on the current point.
// Decompressed points of recently seen keys are kept too: senders recur, and a transaction is
// checked once on admission and again in its block.
class Verifier {
 public:
  static Verifier* ForThisThread() {
    thread_local std::unique_ptr<Verifier> verifier;
    if (!verifier) {
      auto made = std::unique_ptr<Verifier>(new Verifier());
      if (made->ctx_) verifier = std::move(made);
    }
    return verifier.get();
  }

  // The uncompressed form of a compressed key whose prefix and x range are checked; false
  // when x is not on the curve.
  bool Point(const uint8_t* compressed, uint8_t* uncompressed) {
    // x of a real key is uniformly spread; colliding keys only cost a recomputation.
    CacheEntry& entry = cache_[compressed[32] % cache_.size()];
    if (entry.used && std::memcmp(entry.key, compressed, 33) == 0) {
      uncompressed[0] = 0x04;
      std::memcpy(uncompressed + 1, compressed + 1, 32);
      std::memcpy(uncompressed + 33, entry.y, 32);
      return true;
    }
    if (!Decompress(compressed, uncompressed)) return false;
    std::memcpy(entry.key, compressed, 33);
    std::memcpy(entry.y, uncompressed + 33, 32);
    entry.used = true;
    return true;
  }

  bool Check(const uint8_t* point, ByteView digest, const uint8_t* der, size_t der_len) {
    static const uint8_t kEmpty = 0;
    const uint8_t* tbs = digest.empty() ? &kEmpty : digest.data();
    ERR_set_mark();
    bool ok = EVP_PKEY_set1_encoded_public_key(key_.get(), point, 65) == 1 &&
              EVP_PKEY_verify_init(ctx_.get()) == 1 &&
              EVP_PKEY_verify(ctx_.get(), der, der_len, tbs, digest.size()) == 1;
    ERR_pop_to_mark();
    return ok;
  }

 private:
  struct CacheEntry {
    uint8_t key[33];
    uint8_t y[32];
    bool used = false;
  };

  Verifier() {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>(kCurveName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t*>(kGenerator), sizeof kGenerator),
        OSSL_PARAM_construct_end(),
    };
    ERR_set_mark();
    CtxPtr import(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (import && EVP_PKEY_fromdata_init(import.get()) == 1 &&
        EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      key_.reset(raw);
      ctx_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    }
    ERR_pop_to_mark();
  }

  std::array<CacheEntry, 256> cache_{};
  PkeyPtr key_;
  CtxPtr ctx_;
};

}  // namespace

struct Wallet::Key {
  Scalar d{};
  std::array<uint8_t, 33> pub{};
  PkeyPtr pkey;

  ~Key() { OPENSSL_cleanse(d.data(), d.size()); }
};

base::Result<Wallet> FromPrivateKeyHex(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  if (!raw) return base::Wrap("wallet: decode private key", raw.error());

  auto key = std::make_shared<Wallet::Key>();
  size_t skip = 0;
  while (skip < raw->size() && (*raw)[skip] == 0) ++skip;
  size_t len = raw->size() - skip;
  if (len <= 32) std::copy(raw->begin() + skip, raw->end(), key->d.end() - len);
  OPENSSL_cleanse(raw->data(), raw->size());
  if (len == 0 || len > 32 || Compare(key->d.data(), kOrder) >= 0) {
    return base::Fail("wallet: private key out of range");
  }

  BnPtr d(BN_secure_new());
  if (!d || BN_bin2bn(key->d.data(), key->d.size(), d.get()) == nullptr) {
    return base::Fail("wallet: import private key: " + TakeOpenSslError("out of memory"));
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  auto pub = DerivePublicKey(d.get());
  if (!pub) return base::Fail(pub.error());
  key->pub = *pub;
  auto pkey = ImportKeyPair(d.get(), key->pub);
  if (!pkey) return base::Fail(pkey.error());
  key->pkey = std::move(*pkey);
  return Wallet(std::move(key));
}

std::string Wallet::PrivateKeyHex() const { return base::HexEncode(key_->d); }

Bytes Wallet::PublicKey() const { return Bytes(key_->pub.begin(), key_->pub.end()); }

std::string Wallet::PublicKeyHex() const { return base::HexEncode(key_->pub); }

std::string Wallet::Address() const { return AddressFromPubKey(key_->pub); }

base::Result<Bytes> Wallet::Sign(ByteView digest) const {
  static const uint8_t kEmpty = 0;
  const uint8_t* tbs = digest.empty() ? &kEmpty : digest.data();
  ERR_clear_error();
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  uint8_t der[80];
  size_t der_len = sizeof der;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &der_len, tbs, digest.size()) != 1) {
    return base::Fail("wallet: sign: " + TakeOpenSslError("ecdsa signing failed"));
  }
  const uint8_t* cursor = der;
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_len)));
  Bytes out(64);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  if (sig) ECDSA_SIG_get0(sig.get(), &r, &s);
  if (r == nullptr || s == nullptr || BN_bn2binpad(r, out.data(), 32) != 32 ||
      BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return base::Fail("wallet: sign: " + TakeOpenSslError("malformed ecdsa signature"));
  }
  if (Compare(out.data() + 32, kHalfOrder) > 0) NegateModOrder(out.data() + 32);
  return out;
}

std::array<uint8_t, 4> checksum(ByteView data) {
  base::Hash32 h = base::DoubleSha256(data);
  return {h[0], h[1], h[2], h[3]};
}

std::array<uint8_t, 20> PubKeyHash(ByteView pubkey) {
  base::Hash32 h = base::DoubleSha256(pubkey);
  std::array<uint8_t, 20> out{};
  std::copy_n(h.begin(), out.size(), out.begin());
  return out;
}

std::string AddressFromPubKey(ByteView pubkey) {
  std::array<uint8_t, 25> raw{};
  raw[0] = kAddressVersion;
  auto hash = PubKeyHash(pubkey);
  std::copy(hash.begin(), hash.end(), raw.begin() + 1);
  auto sum = checksum(ByteView(raw.data(), 21));
  std::copy(sum.begin(), sum.end(), raw.begin() + 21);
  return Base58Encode(raw);
}

bool ValidateAddress(std::string_view text) {
  // Every address is 34 characters; anything else is refused before any decoding work.
  if (text.size() != 34) return false;
  auto raw = Base58Decode(text);
  if (!raw || raw->size() != 25 || (*raw)[0] != kAddressVersion) return false;
  auto sum = checksum(ByteView(raw->data(), 21));
  return std::equal(sum.begin(), sum.end(), raw->begin() + 21);
}

bool Verify(ByteView pubkey, ByteView digest, ByteView signature) {
  if (signature.size() != 64) return false;
  if (pubkey.size() != 33 || (pubkey[0] != 0x02 && pubkey[0] != 0x03)) return false;
  if (Compare(pubkey.data() + 1, kPrime) >= 0) return false;
  Verifier* verifier = Verifier::ForThisThread();
  uint8_t point[65];
  if (verifier == nullptr || !verifier->Point(pubkey.data(), point)) return false;

  const uint8_t* r = signature.data();
  const uint8_t* s = signature.data() + 32;
  if (IsZero(r) || IsZero(s)) return false;
  if (Compare(r, kOrder) >= 0 || Compare(s, kOrder) >= 0) return false;
  if (Compare(s, kHalfOrder) > 0) return false;

  uint8_t der[72];
  size_t der_len = EncodeDerSignature(r, s, der);
  return verifier->Check(point, digest, der, der_len);
}

}  // namespace zelk::wallet
