/*
 * Portable SHA-256 compression, plus big-endian load and store helpers. A caller loads each
 * 64-byte block into sixteen words and folds it into the eight-word state with
 * Sha256CompressPortable. After the last block it stores the state as the 32-byte digest. Padding
 * and the initial state are not handled here.
 */
#include "base/sha256_compress.h"

#include <bit>

namespace zelk::base {

Sha256Block Sha256LoadBlock(const uint8_t* bytes) {
  Sha256Block block;
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = bytes + 4 * i;
    // Words are read big-endian: bytes 61 62 63 80 become 0x61626380.
    block[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  return block;
}

// out must have room for 32 bytes, four per state word, most significant byte first.
void Sha256StoreState(const Sha256State& state, uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

void Sha256CompressPortable(Sha256State& state, const Sha256Block& block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = block[i];
  // Words 16 to 63 are derived from earlier words. Every sum wraps modulo 2^32 through unsigned
  // arithmetic.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                  ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    uint32_t t2 =
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The round results are added to the incoming state rather than replacing it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace zelk::base
