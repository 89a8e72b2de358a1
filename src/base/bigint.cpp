/*
 * Converts between GMP integers and unsigned big-endian bytes. Every export goes through
 * ExportInto, which zero-fills the buffer and writes the magnitude's minimal bytes at its right
 * end.
 */
#include "base/bigint.h"

#include <algorithm>

namespace zelk::base {
namespace {

// Writes |n| right-aligned into out (which must be at least as long as n's minimal form).
void ExportInto(const mpz_class& n, uint8_t* out, size_t width) {
  std::fill(out, out + width, 0);
  // mpz_sizeinbase reports 1 for zero, so len means something only for nonzero n; the return below
  // leaves zero as the all-zero buffer.
  size_t len = (mpz_sizeinbase(n.get_mpz_t(), 2) + 7) / 8;
  if (mpz_sgn(n.get_mpz_t()) == 0) return;
  size_t written = 0;
  mpz_export(out + (width - len), &written, 1, 1, 1, 0, n.get_mpz_t());
}

}  // namespace

mpz_class BigFromBytes(ByteView bytes) {
  mpz_class n;
  if (!bytes.empty()) mpz_import(n.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return n;
}

Bytes BigToBytes(const mpz_class& n) {
  if (mpz_sgn(n.get_mpz_t()) == 0) return {};
  Bytes out((mpz_sizeinbase(n.get_mpz_t(), 2) + 7) / 8);
  ExportInto(n, out.data(), out.size());
  return out;
}

std::optional<Bytes> BigToFixedBytes(const mpz_class& n, size_t width) {
  if (mpz_sgn(n.get_mpz_t()) < 0) return std::nullopt;
  // Zero fits any width, even 0. For example, 256 needs (9 + 7) / 8 = 2 bytes and is refused for
  // width 1.
  if (mpz_sgn(n.get_mpz_t()) > 0 && (mpz_sizeinbase(n.get_mpz_t(), 2) + 7) / 8 > width) {
    return std::nullopt;
  }
  Bytes out(width);
  if (width > 0) ExportInto(n, out.data(), width);
  return out;
}

std::optional<Hash32> BigToHash32(const mpz_class& n) {
  // Counted in bits: 2^256 has 257 bits and is refused, while 2^256 - 1 fits.
  if (mpz_sgn(n.get_mpz_t()) < 0 || mpz_sizeinbase(n.get_mpz_t(), 2) > 256) return std::nullopt;
  Hash32 out{};
  ExportInto(n, out.data(), out.size());
  return out;
}

}  // namespace zelk::base
