#include "core/block.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace zelk::core {
namespace {

using base::Fail;
using base::Status;
using nlohmann::json;

template <class T>
uint8_t* putBigEndian(uint8_t* p, T v) {
  for (int i = sizeof(T) - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}


}  // namespace

base::Hash32 mustHex32(std::string_view text) {
  base::Hash32 out{};
  if (auto decoded = base::HexDecode(text)) {
    std::copy_n(decoded->begin(), std::min(decoded->size(), out.size()), out.begin());
  }
  return out;
}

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

base::Result<BlockHeader> BlockHeaderFromJson(const json& v) {
  BlockHeader h;
  if (v.is_null()) return h;
  if (!v.is_object()) return Fail(jsonTypeError(v, "header", "core.BlockHeader"));
  Status st;
  if (st) st = base::ReadUint32(v, "version", h.version);
  if (st) st = base::ReadString(v, "prev_hash", h.prev_hash);
  if (st) st = base::ReadString(v, "merkle_root", h.merkle_root);
  if (st) st = base::ReadInt64(v, "timestamp", h.timestamp);
  if (st) st = base::ReadUint64(v, "height", h.height);
  if (st) st = base::ReadUint32(v, "bits", h.bits);
  if (st) st = base::ReadUint64(v, "nonce", h.nonce);
  if (!st) return Fail(st.error());
  return h;
}

base::Result<Block> BlockFromJson(const json& v) {
  Block b;
  if (v.is_null()) return b;
  if (!v.is_object()) return Fail(jsonTypeError(v, "", "core.Block"));
  if (auto it = v.find("header"); it != v.end()) {
    auto h = BlockHeaderFromJson(*it);
    if (!h) return Fail(h.error());
    b.header = std::move(*h);
  }
  if (auto it = v.find("transactions"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(jsonTypeError(*it, "transactions", "[]core.Transaction"));
    b.transactions.reserve(it->size());
    for (const json& entry : *it) {
      if (entry.is_null()) {
        ++b.null_transactions;
        continue;
      }
      auto tx = TransactionFromJson(entry);
      if (!tx) return Fail(tx.error());
      b.transactions.push_back(std::move(*tx));
    }
  }
  return b;
}

base::Result<Block> ParseBlock(std::string_view text) {
  auto v = base::ParseJson(text);
  if (!v) return Fail(v.error());
  return BlockFromJson(*v);
}

}  // namespace zelk::core
