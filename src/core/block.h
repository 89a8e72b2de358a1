// Blocks and headers: their JSON form, the 96-byte header encoding that proof of work hashes,
// the block's hash and the Merkle root that binds the transactions to the header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>


#include "base/bytes.h"
#include "base/result.h"
#include "core/transaction.h"

namespace zelk::base {
class JsonIn;
class JsonWriter;
}  // namespace zelk::base

namespace zelk::core {

inline constexpr size_t kHeaderBytes = 96;

struct BlockHeader {
  uint32_t version = 0;      // written as 1, never checked
  std::string prev_hash;     // "prev_hash": the parent's hash; 64 zero digits in genesis
  std::string merkle_root;   // "merkle_root"
  int64_t timestamp = 0;     // Unix seconds; also the time the block's transactions run at
  uint64_t height = 0;
  uint32_t bits = 0;         // compact proof-of-work target
  uint64_t nonce = 0;

  bool operator==(const BlockHeader&) const = default;

  // Big-endian: version, prev_hash and merkle_root as 32 bytes each (mustHex32), timestamp,
  // height, bits, nonce.
  std::array<uint8_t, kHeaderBytes> serialize() const;
  // Double SHA-256 of the 96 bytes.
  base::Hash32 PoWHash() const;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> transactions;  // the coinbase first
  // JSON null entries of the decoded transaction list; they are not in `transactions`. A
  // block that had any is never valid and must be refused before transaction IDs are used.
  size_t null_transactions = 0;
  // Entries past the most a block may hold: counted while decoding, never built.
  size_t skipped_transactions = 0;

  bool operator==(const Block&) const = default;

  // Every entry the decoded list had.
  size_t EntryCount() const { return transactions.size() + null_transactions + skipped_transactions; }

  // Lower-case hexadecimal of the header's PoWHash: the block's identity.
  std::string Hash() const;
  void SetMerkleRoot();
};

// 32 bytes from hexadecimal of either case: zeros when the text is not hexadecimal, else its
// first 32 decoded bytes, padded with zeros on the right when shorter. Never fails.
base::Hash32 mustHex32(std::string_view text);

// Over the transactions' Hash values: an odd level repeats its last node, pairs are hashed
// with double SHA-256; 64 zero digits for no transactions.
std::string MerkleRoot(std::span<const Transaction> transactions);

void WriteJson(base::JsonWriter& w, const BlockHeader& header);
void WriteJson(base::JsonWriter& w, const Block& block);
// The compact JSON text of a block: the form of the block log, peers and the RPC.
std::string ToJson(const Block& block);

// Decoding as for transactions; a missing or null "transactions" member is an empty list, null
// entries in it are counted in null_transactions, and entries past the most a valid block may
// hold are counted in skipped_transactions without being decoded.
base::Status ReadBlock(base::JsonIn& in, std::string_view field, Block& b);
// Exactly one JSON value holding a block (the block log's lines).
base::Result<Block> ParseBlock(std::string_view text);
// The first JSON value of text as a block (request bodies).
base::Result<Block> BlockFromFirstJson(std::string_view text);

}  // namespace zelk::core
