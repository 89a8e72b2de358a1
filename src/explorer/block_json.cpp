/*
 * Serves a block as JSON, either whole or as a stream of pieces. LayOut measures each
 * transaction's JSON without building it and packs whole transactions into runs of at most
 * piece_bytes, splitting a longer one across several runs with cut points. BlockSizes caches
 * layouts by hash and makes concurrent callers for one hash wait for a single computation.
 * BlockJsonBody emits the head, then each run (built once and shared through SharedReplies), then
 * the closing text, checking each length against the layout.
 */
#include "explorer/block_json.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/json_writer.h"
#include "httpx/json_reply.h"

namespace zelk::explorer {

namespace {

// `{"header":{...},"transactions":[`: compact JSON nests values unchanged, so the header's
// object with an empty list, less its closing "]}".
std::string HeadPart(const core::Block& b) {
  core::Block head;
  head.header = b.header;
  std::string text = core::ToJson(head);
  // For example, text ending in "transactions":[]} loses its last two characters and ends in
  // "transactions":[.
  text.resize(text.size() - 2);
  return text;
}

constexpr std::string_view kTail = "]}";

}  // namespace

const BlockLayout::Cut* BlockLayout::CutOf(size_t run) const {
  auto it = std::lower_bound(cuts.begin(), cuts.end(), run,
                             [](const Cut& c, size_t r) { return c.run < r; });
  return it != cuts.end() && it->run == run ? &*it : nullptr;
}

BlockLayout LayOut(const core::Block& b, size_t piece_bytes) {
  BlockLayout l;
  l.piece_bytes = piece_bytes;
  l.head = HeadPart(b).size();
  // The size starts as the head plus the two-byte tail; each transaction then adds its length and
  // comma.
  l.size = l.head + kTail.size();
  bool open = false;  // the last run may take more whole transactions
  for (size_t i = 0; i < b.transactions.size(); ++i) {
    // Every transaction after the first is preceded by one comma, which is counted in its length.
    const size_t comma = i > 0 ? 1 : 0;
    // Measured, not built: a transaction may be as long as a block.
    base::JsonWriter j;
    j.Measure(piece_bytes - std::min(comma, piece_bytes), piece_bytes);
    core::WriteJson(j, b.transactions[i]);
    base::JsonWriter::Measured m = j.TakeMeasured();
    const size_t len = m.length + comma;
    l.size += len;
    if (len > piece_bytes) {
      // For example, piece_bytes 100 and len 250 give three runs of 100, 100 and 50 bytes, at skip
      // 0, 100 and 200, all on transaction i. Only runs after the first take a resume point, run r
      // taking m.resumes[r - 1].
      for (size_t skip = 0, r = 0; skip < len; skip += piece_bytes, ++r) {
        l.first_tx.push_back(i);
        l.bytes.push_back(std::min(piece_bytes, len - skip));
        // Without a resume point the run is still right, only slower to make.
        l.cuts.push_back({l.bytes.size() - 1, skip,
                          r > 0 && r - 1 < m.resumes.size() ? m.resumes[r - 1] : base::JsonResume{}});
      }
      // After a split transaction, the next one always starts a new run.
      open = false;
      continue;
    }
    // For example, with piece_bytes 100, runs of 40 and then 50 share a run (90), but a further 30
    // would make 120 and opens a new one.
    if (!open || l.bytes.back() + len > piece_bytes) {
      l.first_tx.push_back(i);
      l.bytes.push_back(0);
      open = true;
    }
    l.bytes.back() += len;
  }
  return l;
}

// With SIZE_MAX nothing splits; only the total size is wanted.
size_t JsonSize(const core::Block& b) { return LayOut(b, SIZE_MAX).size; }

BlockSizes::Layout BlockSizes::Of(const core::Block& b, const std::string& hash) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (auto it = layouts_.find(hash); it != layouts_.end()) return it->second;
    if (!working_.contains(hash)) break;
    // Another thread is laying out this hash, so this one waits and looks again.
    cv_.wait(lk);
  }
  working_.insert(hash);
  const size_t piece_bytes = piece_bytes_;
  lk.unlock();
  Layout layout;
  // The layout is worked out without the lock. On an exception the hash is unmarked and the
  // waiters are woken, so one of them can try, and the exception passes on.
  try {
    layout = std::make_shared<const BlockLayout>(LayOut(b, piece_bytes));
  } catch (...) {
    lk.lock();
    working_.erase(hash);
    cv_.notify_all();
    throw;
  }
  lk.lock();
  working_.erase(hash);
  // A layout made under a piece size that SetPieceBytes has replaced is returned but not cached.
  if (layout->piece_bytes == piece_bytes_) {
    // The cache is emptied all at once when one more layout would pass either limit.
    if (layouts_.size() >= kMaxRemembered || runs_ + layout->bytes.size() > kMaxRememberedRuns) {
      layouts_.clear();
      runs_ = 0;
    }
    layouts_.emplace(hash, layout);
    runs_ += layout->bytes.size();
  }
  cv_.notify_all();
  return layout;
}

void BlockSizes::SetPieceBytes(size_t piece_bytes) {
  std::lock_guard lk(mu_);
  piece_bytes_ = piece_bytes;
  // Layouts depend on the piece size, so they are all dropped.
  layouts_.clear();
  runs_ = 0;
}

httpx::SharedReplies::Body SharedBlockJson(httpx::SharedReplies& replies, const core::Block& b,
                                           const std::string& hash, size_t size) {
  // The one extra byte is the trailing newline.
  return replies.Get("block " + hash, size + 1, [&] {
    base::JsonWriter j;
    core::WriteJson(j, b);
    if (j.failed() || !j.complete()) return std::string();
    std::string text = j.Take();
    text += '\n';
    return text;
  });
}

BlockJsonBody::BlockJsonBody(core::BlockPtr block, std::string hash, BlockSizes::Layout layout,
                             httpx::SharedReplies& runs, bool newline)
    : block_(std::move(block)),
      hash_(std::move(hash)),
      layout_(std::move(layout)),
      runs_(runs),
      newline_(newline) {}

base::Result<httpx::StreamedBody::Piece> BlockJsonBody::Next() {
  switch (stage_) {
    case 0:
      stage_ = 1;
      head_ = HeadPart(*block_);
      // The head is rebuilt; if its length no longer matches the layout, the stream fails rather
      // than sending wrong sizes.
      if (head_.size() != layout_->head) return base::Fail("explorer: block " + hash_ + " changed length");
      return Piece{nullptr, head_};
    case 1:
      if (next_ < layout_->bytes.size()) {
        const size_t k = next_++;
        const size_t first = layout_->first_tx[k];
        const size_t end = k + 1 < layout_->first_tx.size() ? layout_->first_tx[k + 1]
                                                             : block_->transactions.size();
        // The piece size is part of the key, so runs laid out for different piece sizes never
        // share an entry.
        const std::string key = "block " + hash_ + " run " + std::to_string(layout_->piece_bytes) +
                                " " + std::to_string(k);
        httpx::SharedReplies::Body run = runs_.Get(key, layout_->bytes[k], [&] {
          if (const BlockLayout::Cut* cut = layout_->CutOf(k)) return PartOfTx(*cut, layout_->bytes[k]);
          // Written as one list, whose "[" becomes the comma before the run (or goes, for the
          // block's first) and whose "]" goes.
          base::JsonWriter j;
          j.BeginArray();
          for (size_t i = first; i < end; ++i) core::WriteJson(j, block_->transactions[i]);
          j.EndArray();
          if (j.failed() || !j.complete()) return std::string();
          std::string text = j.Take();
          // For example, transactions a and b give "[a,b]", then "[a,b" here, then ",a,b" when
          // first > 0 or "a,b" for the block's first.
          text.pop_back();
          if (first > 0) {
            text.front() = ',';
          } else {
            text.erase(0, 1);
          }
          return text;
        });
        if (!run) return base::Fail("explorer: no room to write block " + hash_);
        // A run whose length differs from the layout would break the body's total size, so it ends
        // the stream.
        if (run->size() != layout_->bytes[k]) {
          return base::Fail("explorer: block " + hash_ + " is not the size worked out");
        }
        return Piece{run, *run};
      }
      stage_ = 2;
      // The newline form ends like the whole-body reply, which also gets a trailing newline.
      return Piece{nullptr, newline_ ? "]}\n" : kTail};
    default:
      return Piece{};
  }
}

std::string BlockJsonBody::PartOfTx(const BlockLayout::Cut& cut, size_t bytes) const {
  const size_t comma = layout_->first_tx[cut.run] > 0 ? 1 : 0;
  // The comma shifts the transaction's own text one byte back. For example, with piece_bytes 100
  // and a comma, run 0 takes window 0 to 99 with "," put in front, and run 1 takes 99 to 199.
  const size_t begin = cut.skip > comma ? cut.skip - comma : 0;
  base::JsonWriter j;
  j.Window(begin, cut.skip + bytes - comma, cut.resume);
  core::WriteJson(j, block_->transactions[layout_->first_tx[cut.run]]);
  if (j.failed()) return std::string();
  std::string text = j.Take();
  if (cut.skip == 0 && comma > 0) text.insert(0, ",");
  return text;
}

void BlockReplies::SetBounds(size_t stream_above, size_t piece_bytes) {
  stream_above_ = stream_above;
  sizes_.SetPieceBytes(piece_bytes);
}

void BlockReplies::Write(httpx::ResponseWriter& w, const core::BlockPtr& b) {
  std::string hash = b->Hash();
  BlockSizes::Layout layout = sizes_.Of(*b, hash);
  if (Streams(*layout)) {
    // The streamed body is asked for its final newline, matching SharedBlockJson.
    return httpx::WriteStreamedJSON(
        w, std::make_shared<BlockJsonBody>(b, std::move(hash), std::move(layout), runs_, true));
  }
  httpx::WriteSharedBody(w, SharedBlockJson(replies_, *b, hash, layout->size));
}

}  // namespace zelk::explorer
