// A block's JSON reply, one rule for the explorer's "/api/block/{id}", its lists of blocks and
// the RPC's "/block". The length is worked out from the stored block before anything is built.
// Up to a bound the JSON is built whole, charged to the reply budget at that length, and shared
// by every client that asks. Past it the JSON is never built whole: it goes out as the client
// takes it, in pieces of whole transactions of about kPieceBytes (a longer transaction cut into
// pieces of its own), each built once from the stored block and shared by every connection
// writing it. So a reader holds at most one piece in flight, not a copy of the block or of a
// transaction, and readers of other blocks cannot fill the reply room with whole blocks and keep
// a large reply waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_writer.h"
#include "core/blockchain.h"
#include "httpx/response.h"
#include "httpx/shared_replies.h"
#include "httpx/streamed_body.h"

namespace zelk::explorer {

// The length of core::ToJson(b), worked out one transaction at a time.
size_t JsonSize(const core::Block& b);

// How a block's JSON splits: the header part `{"header":{...},"transactions":[`, then runs of
// whole transactions (a comma before every one but the block's first), then "]}". A
// transaction longer than a run, its comma included, is cut into runs of its own.
struct BlockLayout {
  // A run that is part of one transaction: from byte `skip` of its comma and JSON, where
  // writing it can start again.
  struct Cut {
    size_t run = 0;
    size_t skip = 0;
    base::JsonResume resume;
  };
  size_t size = 0;  // of the whole JSON, without a newline
  size_t head = 0;  // of the header part
  size_t piece_bytes = 0;  // the length the runs were cut to
  std::vector<size_t> first_tx;  // where each run starts
  std::vector<size_t> bytes;     // each run's length
  std::vector<Cut> cuts;         // by run
  const Cut* CutOf(size_t run) const;
};

// Lays b out in runs of at most piece_bytes, worked out without building any transaction's
// JSON whole.
BlockLayout LayOut(const core::Block& b, size_t piece_bytes);

// The layout per block hash, remembered: blocks never change. Many asking for one block at
// once wait for one working it out, so a crowd of first requests costs one pass per block.
class BlockSizes {
 public:
  using Layout = std::shared_ptr<const BlockLayout>;
  explicit BlockSizes(size_t piece_bytes) : piece_bytes_(piece_bytes) {}
  Layout Of(const core::Block& b, const std::string& hash);
  // Forgets every layout: they were cut to the old length.
  void SetPieceBytes(size_t piece_bytes);

 private:
  static constexpr size_t kMaxRemembered = size_t{1} << 16;
  // Runs remembered across all layouts: a chain of large blocks stays a few MiB here.
  static constexpr size_t kMaxRememberedRuns = size_t{1} << 19;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t piece_bytes_;
  size_t runs_ = 0;
  std::unordered_map<std::string, Layout> layouts_;
  std::unordered_set<std::string> working_;
};

// A block's JSON and a newline, shared under "block <hash>"; size is its JsonSize. Null when
// there was no room to build it in time.
httpx::SharedReplies::Body SharedBlockJson(httpx::SharedReplies& replies, const core::Block& b,
                                           const std::string& hash, size_t size);

// A block's JSON (and a newline when asked) written run by run, each run shared in runs under
// "block <hash> run <piece bytes> <index>".
class BlockJsonBody final : public httpx::StreamedBody {
 public:
  BlockJsonBody(core::BlockPtr block, std::string hash, BlockSizes::Layout layout,
                httpx::SharedReplies& runs, bool newline);
  uint64_t size() const override { return layout_->size + (newline_ ? 1 : 0); }
  base::Result<Piece> Next() override;

 private:
  // The run of a transaction cut into runs.
  std::string PartOfTx(const BlockLayout::Cut& cut, size_t bytes) const;

  const core::BlockPtr block_;
  const std::string hash_;
  const BlockSizes::Layout layout_;
  httpx::SharedReplies& runs_;
  const bool newline_;
  std::string head_;  // the header part, once made
  int stage_ = 0;     // header part, runs, "]}", done
  size_t next_ = 0;   // the run to write next
};

// What the explorer's and the RPC's block replies share: the replies they build, the layouts.
class BlockReplies {
 public:
  // Past this a block's JSON is written run by run (2 MiB), in runs of about 256 KiB.
  static constexpr size_t kStreamAbove = size_t{2} << 20;
  static constexpr size_t kPieceBytes = size_t{256} << 10;

  // Whole blocks are built in replies; runs in a set of their own, charged to budget, so that
  // long builds of other replies (a large block's page) never hold a run's turn.
  explicit BlockReplies(httpx::SharedReplies& replies,
                        httpx::ReplyBudget& budget = httpx::ReplyBudget::Process())
      : replies_(replies), runs_(kKeepRuns, budget), sizes_(kPieceBytes) {}
  // Other bounds, before the first request (tests use small ones).
  void SetBounds(size_t stream_above, size_t piece_bytes);

  // 200 and the block's JSON and a newline.
  void Write(httpx::ResponseWriter& w, const core::BlockPtr& b);
  BlockSizes::Layout Layout(const core::Block& b, const std::string& hash) { return sizes_.Of(b, hash); }
  // Whether a block of this layout is written run by run.
  bool Streams(const BlockLayout& layout) const { return layout.size > stream_above_.load(); }
  httpx::SharedReplies& replies() { return replies_; }
  httpx::SharedReplies& runs() { return runs_; }

 private:
  // Recent runs kept: two large blocks' worth.
  static constexpr size_t kKeepRuns = size_t{32} << 20;
  httpx::SharedReplies& replies_;
  httpx::SharedReplies runs_;
  BlockSizes sizes_;
  std::atomic<size_t> stream_above_{kStreamAbove};
};

}  // namespace zelk::explorer
