// The explorer's transaction index as plain data: where each transaction lies and which
// transactions touch each address, over a run of blocks from height 0 up. Not thread-safe;
// the Indexer guards it and keeps it on the best chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/blockchain.h"

namespace zelk::base {
class JsonWriter;
}

namespace zelk::explorer {

// The location of one transaction.
struct TxRef {
  std::string txid;
  std::string block_hash;
  uint64_t height = 0;
  int64_t index = 0;      // position in the block, the coinbase at 0
  int64_t timestamp = 0;  // the block header's, not the transaction's own

  bool operator==(const TxRef&) const = default;
};

// {"txid","block_hash","height","index","timestamp"}.
void WriteJson(base::JsonWriter& w, const TxRef& ref);

// Whether a transaction is listed under its sender and under its recipient. A coinbase only
// under its recipient; a payment to oneself once; a contract operation only under its sender,
// as it moves nothing to its recipient text.
bool listedUnderSender(const core::Transaction& tx);
bool listedUnderRecipient(const core::Transaction& tx);

class TxIndex {
 public:
  // The blocks indexed, which are heights 0 to blocks() - 1.
  size_t blocks() const { return blocks_.size(); }
  // The hash of the block indexed at this height, or null.
  const std::string* hashAt(uint64_t height) const;

  // Indexes the block as the next height. An ID met before keeps its first location and is
  // neither counted nor listed again.
  void append(core::BlockPtr block, std::string hash);
  // Takes the last indexed block out again, leaving the index as it was before its append.
  void popBack();

  struct Entry {
    TxRef ref;
    core::TxPtr tx;  // shares the block it was indexed from
  };
  const Entry* find(std::string_view id) const;
  // Newest first, at most `limit` (none when limit <= 0), and the address's full count.
  std::pair<std::vector<TxRef>, int64_t> addressTxs(std::string_view addr, int64_t limit) const;
  int64_t totalTxs() const { return static_cast<int64_t>(txs_.size()); }

 private:
  struct Indexed {
    core::BlockPtr block;
    std::string hash;
  };
  std::vector<Indexed> blocks_;
  std::unordered_map<std::string, Entry> txs_;
  // IDs in chain order; the tail of each list belongs to the highest block that listed it.
  std::unordered_map<std::string, std::vector<std::string>> addrTx_;
};

}  // namespace zelk::explorer
