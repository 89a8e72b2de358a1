/*
 * Encodes a block header into the 96-byte big-endian form that proof of work hashes, derives block
 * hashes and Merkle roots, and converts blocks to and from JSON. serialize turns the hexadecimal
 * hash texts into raw bytes through mustHex32; PoWHash double-hashes those bytes, and Hash
 * hex-encodes the result. Decoding reads header and transaction members by field index. Null or
 * excess transaction entries are counted instead of failing, so block validation can refuse the
 * block.
 */
#include "core/block.h"

#include <algorithm>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json_in.h"
#include "core/blockchain.h"
#include "base/json_writer.h"

namespace zelk::core {
namespace {

using base::Fail;
using base::Status;

// Writes sizeof(T) bytes, most significant first, and returns the pointer just past them; a
// uint32_t of 0x01020304 becomes 01 02 03 04. The caller must leave room for all of them.
template <class T>
uint8_t* putBigEndian(uint8_t* p, T v) {
  for (int i = sizeof(T) - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}


}  // namespace

// With a 40-digit text, the copy stops after 20 bytes and the other 12 keep their zero start
// value.
base::Hash32 mustHex32(std::string_view text) {
  base::Hash32 out{};
  if (auto decoded = base::HexDecode(text)) {
    std::copy_n(decoded->begin(), std::min(decoded->size(), out.size()), out.begin());
  }
  return out;
}

// Field sizes are 4 + 32 + 32 + 8 + 8 + 4 + 8 = 96, which fills the array exactly. The timestamp
// is written through uint64_t, so a negative time appears as its two's-complement bytes.
std::array<uint8_t, kHeaderBytes> BlockHeader::serialize() const {
  std::array<uint8_t, kHeaderBytes> out{};
  uint8_t* p = putBigEndian(out.data(), version);
  base::Hash32 prev = mustHex32(prev_hash);
  p = std::copy(prev.begin(), prev.end(), p);
  base::Hash32 root = mustHex32(merkle_root);
  p = std::copy(root.begin(), root.end(), p);
  p = putBigEndian(p, static_cast<uint64_t>(timestamp));
  p = putBigEndian(p, height);
  p = putBigEndian(p, bits);
  putBigEndian(p, nonce);
  return out;
}

base::Hash32 BlockHeader::PoWHash() const {
  auto bytes = serialize();
  return base::DoubleSha256(base::ByteView(bytes));
}

std::string Block::Hash() const { return base::HexEncode(header.PoWHash()); }

void Block::SetMerkleRoot() { header.merkle_root = MerkleRoot(transactions); }

// Three transactions a, b, c: c is repeated, giving [a,b,c,c], then [H(ab),H(cc)], then one root
// H(H(ab)H(cc)). The extra reserved slot holds the first level's repeated node.
std::string MerkleRoot(std::span<const Transaction> transactions) {
  if (transactions.empty()) return std::string(64, '0');
  std::vector<base::Hash32> level;
  level.reserve(transactions.size() + 1);
  for (const Transaction& tx : transactions) level.push_back(tx.Hash());
  uint8_t pair[64];
  while (level.size() > 1) {
    if (level.size() % 2 != 0) level.push_back(level.back());
    for (size_t i = 0; i < level.size(); i += 2) {
      std::copy(level[i].begin(), level[i].end(), pair);
      std::copy(level[i + 1].begin(), level[i + 1].end(), pair + 32);
      // Writing to slot i/2 in place is harmless, because i/2 never exceeds i and both inputs were
      // already copied into pair.
      level[i / 2] = base::DoubleSha256(base::ByteView(pair, sizeof pair));
    }
    level.resize(level.size() / 2);
  }
  return base::HexEncode(level.front());
}

void WriteJson(base::JsonWriter& w, const BlockHeader& header) {
  w.BeginObject();
  w.Key("version").Uint(header.version);
  w.Key("prev_hash").String(header.prev_hash);
  w.Key("merkle_root").String(header.merkle_root);
  w.Key("timestamp").Int(header.timestamp);
  w.Key("height").Uint(header.height);
  w.Key("bits").Uint(header.bits);
  w.Key("nonce").Uint(header.nonce);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Block& block) {
  w.BeginObject();
  w.Key("header");
  WriteJson(w, block.header);
  // Transactions are always an array, even an empty one. Counted null or skipped entries are not
  // written back.
  w.Key("transactions").BeginArray();
  for (const Transaction& tx : block.transactions) WriteJson(w, tx);
  w.EndArray();
  w.EndObject();
}

std::string ToJson(const Block& block) {
  base::JsonWriter w;
  WriteJson(w, block);
  return w.Take();
}

namespace {

// The lambda's index follows the member list order; the default case is index 6, "nonce".
Status ReadHeader(base::JsonIn& in, BlockHeader& h) {
  return base::ReadJsonObject(
      in, "header", "core.BlockHeader",
      {"version", "prev_hash", "merkle_root", "timestamp", "height", "bits", "nonce"},
      [&](int f) -> Status {
        switch (f) {
          case 0: return base::ReadJsonUint32(in, "version", h.version);
          case 1: return base::ReadJsonString(in, "prev_hash", h.prev_hash);
          case 2: return base::ReadJsonString(in, "merkle_root", h.merkle_root);
          case 3: return base::ReadJsonInt64(in, "timestamp", h.timestamp);
          case 4: return base::ReadJsonUint64(in, "height", h.height);
          case 5: return base::ReadJsonUint32(in, "bits", h.bits);
          default: return base::ReadJsonUint64(in, "nonce", h.nonce);
        }
      });
}

Status ReadTransactions(base::JsonIn& in, Block& b) {
  base::JsonKind k = in.Peek();
  b.transactions.clear();
  // Resetting the list and counters first keeps a reused Block from carrying entries over from an
  // earlier decode.
  b.null_transactions = b.skipped_transactions = 0;
  if (k == base::JsonKind::kNull) {
    in.ReadNull();
    return {};
  }
  if (k != base::JsonKind::kArray) {
    std::string_view raw = in.Skip();
    // The raw text is passed on only for numbers; for any other kind the error gets an empty text.
    return std::unexpected(base::JsonTypeError(k, k == base::JsonKind::kNumber ? raw : "",
                                               "transactions", "[]core.Transaction"));
  }
  return in.ForEachElement([&]() -> Status {
    // A list longer than a block may hold only needs counting: the block is refused anyway.
    if (b.EntryCount() >= kMaxBlockTransactions) {
      in.Skip();
      ++b.skipped_transactions;
      return {};
    }
    if (in.ReadNull()) {
      ++b.null_transactions;
      return {};
    }
    if (Status st = in.Room(b.transactions, kMaxBlockTransactions); !st) return st;
    b.transactions.emplace_back();
    return ReadTransaction(in, "", b.transactions.back());
  });
}

// The scan callable decides whether the text must hold exactly one value or only begins with one;
// the decoding lambda is the same for both.
template <class Scan>
base::Result<Block> DecodeBlock(std::string_view text, Scan scan) {
  return scan(text, [](base::JsonIn& in) -> base::Result<Block> {
    Block b;
    if (Status st = ReadBlock(in, "", b); !st) return Fail(st.error());
    return b;
  });
}

}  // namespace

Status ReadBlock(base::JsonIn& in, std::string_view field, Block& b) {
  return base::ReadJsonObject(in, field, "core.Block", {"header", "transactions"},
                              [&](int f) -> Status {
                                if (f == 0) return ReadHeader(in, b.header);
                                return ReadTransactions(in, b);
                              });
}

base::Result<Block> ParseBlock(std::string_view text) {
  return DecodeBlock(text, [](std::string_view t, auto&& f) { return base::DecodeJson(t, f); });
}

base::Result<Block> BlockFromFirstJson(std::string_view text) {
  return DecodeBlock(text, [](std::string_view t, auto&& f) { return base::DecodeFirstJson(t, f); });
}

}  // namespace zelk::core
