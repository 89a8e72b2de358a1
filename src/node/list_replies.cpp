#include "node/list_replies.h"

#include <utility>

#include "base/json_writer.h"
#include "httpx/json_reply.h"

namespace zelk::node {

uint64_t JsonItems::list_size() const {
  uint64_t size = 2;
  for (size_t i = 0; i < count(); ++i) size += json_size(i);
  if (count() > 0) size += count() - 1;
  return size;
}

JsonListBody::JsonListBody(std::string head, std::shared_ptr<const JsonItems> items,
                           std::string tail)
    : head_(std::move(head)),
      items_(std::move(items)),
      tail_(std::move(tail)),
      size_(head_.size() + items_->list_size() + tail_.size()) {}

base::Result<httpx::StreamedBody::Piece> JsonListBody::Next() {
  switch (stage_) {
    case 0:
      stage_ = 1;
      if (!head_.empty()) return Piece{nullptr, head_};
      [[fallthrough]];
    case 1:
      stage_ = 2;
      return Piece{nullptr, "["};
    case 2:
      if (next_ < items_->count()) {
        if (comma_due_) {
          comma_due_ = false;
          return Piece{nullptr, ","};
        }
        const size_t i = next_++;
        comma_due_ = true;
        // Held, so a large item counts in the reply budget while it is written.
        auto text = std::make_shared<const std::string>(items_->json(i));
        if (text->size() != items_->json_size(i)) {
          return base::Fail("node: item " + std::to_string(i) + " is not the size listed");
        }
        return Piece{text, *text};
      }
      stage_ = 3;
      return Piece{nullptr, "]"};
    case 3:
      stage_ = 4;
      if (!tail_.empty()) return Piece{nullptr, tail_};
      [[fallthrough]];
    default:
      return Piece{};
  }
}

void WriteMempool(httpx::ResponseWriter& w, ListReplies& lists, const core::Mempool& pool) {
  // Read before the pool, so what is kept under a version is never older than it.
  const std::string key = "mempool " + std::to_string(pool.Version());
  // The pool's own byte count (each transaction's JSON) tells the reply's size before it is
  // built: its commas and frame are a few bytes more.
  const size_t estimate = pool.Bytes() + pool.Size() + 64;
  if (estimate > lists.stream_above.load()) {
    auto items = lists.mempool.Get(key, [&] { return std::make_shared<const MempoolItems>(pool.List()); });
    // The count heads the very list that follows.
    return httpx::WriteStreamedJSON(
        w, std::make_shared<JsonListBody>(
               "{\"size\":" + std::to_string(items->count()) + ",\"transactions\":", items, "}\n"));
  }
  httpx::WriteSharedJSON(w, lists.replies, key, estimate, [&](base::JsonWriter& j) {
    // One read, so the count always matches the list it heads.
    const std::vector<core::TxPtr> txs = pool.All();
    j.BeginObject().Key("size").Int(static_cast<int64_t>(txs.size()));
    j.Key("transactions").BeginArray();
    for (const core::TxPtr& tx : txs) core::WriteJson(j, *tx);
    j.EndArray().EndObject();
  });
}

void WriteContractList(httpx::ResponseWriter& w, ListReplies& lists,
                       const contracts::Registry& registry, const std::string& author) {
  // Kept under what it shows: the records of one author at one version.
  const std::string key = "contracts " + std::to_string(registry.Version()) + " " + author;
  auto items = lists.contracts.Get(
      key, [&] { return std::make_shared<const ContractItems>(registry.ListShared(author)); });
  if (items->count() == 0) {
    base::JsonWriter j;
    j.BeginObject().Key("contracts").Null().EndObject();
    return httpx::WriteJSON(w, 200, j);
  }
  static constexpr std::string_view kHead = "{\"contracts\":";
  static constexpr std::string_view kTail = "}\n";
  const uint64_t size = kHead.size() + items->list_size() + kTail.size();
  if (size > lists.stream_above.load()) {
    return httpx::WriteStreamedJSON(
        w, std::make_shared<JsonListBody>(std::string(kHead), items, std::string(kTail)));
  }
  httpx::WriteSharedJSON(w, lists.replies, key, size, [&](base::JsonWriter& j) {
    j.BeginObject().Key("contracts").BeginArray();
    for (const contracts::Listed& l : items->listing().records) contracts::WriteJson(j, *l.record);
    j.EndArray().EndObject();
  });
}

}  // namespace zelk::node
