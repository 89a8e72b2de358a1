// The explorer's lists of blocks. A list is kept under what it shows (the tip it starts from
// and how many blocks it holds), never under the limit a client typed; its size is worked out
// from the blocks before anything is built; and a list past a bound is written block by block,
// each block as "/api/block/{id}" writes it (whole and shared, or run by run), so it is never
// built whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/blockchain.h"
#include "explorer/block_json.h"
#include "httpx/streamed_body.h"

namespace zelk::explorer {

// The blocks as one JSON array and a newline, as the writer puts it.
struct BlockList {
  std::vector<core::BlockPtr> blocks;  // newest first, taken once: blocks are immutable
  std::vector<std::string> hashes;
  std::vector<BlockSizes::Layout> layouts;

  // "blocks <first hash> <count>": the same list under every limit that shows it.
  std::string key() const;
  uint64_t reply_size() const;
};

// The list written block by block.
class BlockListBody final : public httpx::StreamedBody {
 public:
  BlockListBody(BlockList list, BlockReplies& blocks)
      : list_(std::move(list)), blocks_(blocks), size_(list_.reply_size()) {}
  uint64_t size() const override { return size_; }
  base::Result<Piece> Next() override;

 private:
  const BlockList list_;
  BlockReplies& blocks_;
  const uint64_t size_;
  bool opened_ = false;
  size_t next_ = 0;          // the block to write next
  bool comma_due_ = false;   // before block next_
  std::unique_ptr<BlockJsonBody> runs_;  // of the block being written run by run
  bool closed_ = false;
};

}  // namespace zelk::explorer
