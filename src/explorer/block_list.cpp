/*
 * Gives a list its cache key and exact reply length, and writes it as a stream of pieces: "[",
 * each block's JSON with commas between, then "]\n". A block comes whole from the shared replies
 * with its newline cut off, or, past the streaming bound, from a nested BlockJsonBody without a
 * newline whose pieces pass through until it yields an empty one.
 */
#include "explorer/block_list.h"

namespace zelk::explorer {

std::string BlockList::key() const {
  return "blocks " + (hashes.empty() ? std::string() : hashes.front()) + " " +
         std::to_string(blocks.size());
}

uint64_t BlockList::reply_size() const {
  uint64_t size = 3;  // "[", "]" and the newline
  for (const BlockSizes::Layout& l : layouts) size += l->size;
  // Commas go only between blocks: sizes 10, 20 and 30 give 3 + 60 + 2 = 65.
  if (!layouts.empty()) size += layouts.size() - 1;
  return size;
}

base::Result<httpx::StreamedBody::Piece> BlockListBody::Next() {
  if (!opened_) {
    opened_ = true;
    return Piece{nullptr, "["};
  }
  if (runs_) {
    base::Result<Piece> piece = runs_->Next();
    // An error or a non-empty piece goes out as it is; an empty piece ends that block and the list
    // moves on.
    if (!piece || !piece->bytes.empty()) return piece;
    runs_.reset();
  }
  if (next_ < list_.blocks.size()) {
    if (comma_due_) {
      comma_due_ = false;
      return Piece{nullptr, ","};
    }
    const size_t i = next_++;
    comma_due_ = true;
    const BlockLayout& layout = *list_.layouts[i];
    if (blocks_.Streams(layout)) {
      runs_ = std::make_unique<BlockJsonBody>(list_.blocks[i], list_.hashes[i], list_.layouts[i],
                                              blocks_.runs(), false);
      // Recursing sends the nested body's first piece now, since an empty piece here would end the
      // whole list.
      return Next();
    }
    httpx::SharedReplies::Body body =
        SharedBlockJson(blocks_.replies(), *list_.blocks[i], list_.hashes[i], layout.size);
    if (!body) return base::Fail("explorer: no room to write block " + list_.hashes[i]);
    // The shared body must be the worked-out length plus its newline, or the size already declared
    // would not match.
    if (body->size() != layout.size + 1) {
      return base::Fail("explorer: block " + list_.hashes[i] + " is not the size worked out");
    }
    return Piece{body, std::string_view(*body).substr(0, layout.size)};
  }
  if (!closed_) {
    closed_ = true;
    return Piece{nullptr, "]\n"};
  }
  return Piece{};
}

}  // namespace zelk::explorer
