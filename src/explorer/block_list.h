// The explorer's lists of blocks. A list is kept under what it shows (the tip it starts from
// and how many blocks it holds), never under the limit a client typed; its size is worked out
// from the blocks before anything is built; and a list past a bound is written block by block,
// each block's JSON being the one "/api/block/{id}" shares, so it is never built whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/blockchain.h"
#include "httpx/shared_replies.h"
#include "httpx/streamed_body.h"

namespace zelk::explorer {

// The length of core::ToJson(b), worked out one transaction at a time.
size_t JsonSize(const core::Block& b);

// JsonSize per block hash, remembered: blocks never change. Many asking for one block at once
// wait for one working it out, so a crowd of first requests costs one pass per block.
class BlockSizes {
 public:
  size_t Of(const core::Block& b, const std::string& hash);

 private:
  static constexpr size_t kMaxRemembered = size_t{1} << 16;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, size_t> sizes_;
  std::unordered_set<std::string> working_;
};

// A block's JSON and a newline, shared under "block <hash>"; size is its JsonSize. Null when
// there was no room to build it in time.
httpx::SharedReplies::Body SharedBlockJson(httpx::SharedReplies& replies, const core::Block& b,
                                           const std::string& hash, size_t size);

// The blocks as one JSON array and a newline, as the writer puts it.
struct BlockList {
  std::vector<core::BlockPtr> blocks;  // newest first, taken once: blocks are immutable
  std::vector<std::string> hashes;
  std::vector<size_t> sizes;  // JsonSize of each

  // "blocks <first hash> <count>": the same list under every limit that shows it.
  std::string key() const;
  uint64_t reply_size() const;
};

// The list written block by block.
class BlockListBody final : public httpx::StreamedBody {
 public:
  BlockListBody(BlockList list, httpx::SharedReplies& replies)
      : list_(std::move(list)), replies_(replies), size_(list_.reply_size()) {}
  uint64_t size() const override { return size_; }
  base::Result<Piece> Next() override;

 private:
  const BlockList list_;
  httpx::SharedReplies& replies_;
  const uint64_t size_;
  bool opened_ = false;
  size_t next_ = 0;          // the block to write next
  bool comma_due_ = false;   // before block next_
  bool closed_ = false;
};

}  // namespace zelk::explorer
