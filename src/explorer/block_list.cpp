#include "explorer/block_list.h"

#include "base/json_writer.h"

namespace zelk::explorer {

size_t JsonSize(const core::Block& b) {
  // Compact JSON nests values unchanged: the header's object with an empty list, then each
  // transaction's own text and a comma between two.
  core::Block head;
  head.header = b.header;
  size_t size = core::ToJson(head).size();
  for (const core::Transaction& tx : b.transactions) size += core::ToJson(tx).size();
  if (!b.transactions.empty()) size += b.transactions.size() - 1;
  return size;
}

size_t BlockSizes::Of(const core::Block& b, const std::string& hash) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (auto it = sizes_.find(hash); it != sizes_.end()) return it->second;
    if (!working_.contains(hash)) break;
    cv_.wait(lk);
  }
  working_.insert(hash);
  lk.unlock();
  size_t size = 0;
  try {
    size = JsonSize(b);
  } catch (...) {
    lk.lock();
    working_.erase(hash);
    cv_.notify_all();
    throw;
  }
  lk.lock();
  working_.erase(hash);
  if (sizes_.size() >= kMaxRemembered) sizes_.clear();
  sizes_.emplace(hash, size);
  cv_.notify_all();
  return size;
}

httpx::SharedReplies::Body SharedBlockJson(httpx::SharedReplies& replies, const core::Block& b,
                                           const std::string& hash, size_t size) {
  return replies.Get("block " + hash, size + 1, [&] {
    base::JsonWriter j;
    core::WriteJson(j, b);
    if (j.failed() || !j.complete()) return std::string();
    std::string text = j.Take();
    text += '\n';
    return text;
  });
}

std::string BlockList::key() const {
  return "blocks " + (hashes.empty() ? std::string() : hashes.front()) + " " +
         std::to_string(blocks.size());
}

uint64_t BlockList::reply_size() const {
  uint64_t size = 3;  // "[", "]" and the newline
  for (size_t s : sizes) size += s;
  if (!sizes.empty()) size += sizes.size() - 1;
  return size;
}

base::Result<httpx::StreamedBody::Piece> BlockListBody::Next() {
  if (!opened_) {
    opened_ = true;
    return Piece{nullptr, "["};
  }
  if (next_ < list_.blocks.size()) {
    if (comma_due_) {
      comma_due_ = false;
      return Piece{nullptr, ","};
    }
    const size_t i = next_++;
    comma_due_ = true;
    httpx::SharedReplies::Body body =
        SharedBlockJson(replies_, *list_.blocks[i], list_.hashes[i], list_.sizes[i]);
    if (!body) return base::Fail("explorer: no room to write block " + list_.hashes[i]);
    if (body->size() != list_.sizes[i] + 1) {
      return base::Fail("explorer: block " + list_.hashes[i] + " is not the size worked out");
    }
    return Piece{body, std::string_view(*body).substr(0, list_.sizes[i])};
  }
  if (!closed_) {
    closed_ = true;
    return Piece{nullptr, "]\n"};
  }
  return Piece{};
}

}  // namespace zelk::explorer
