// RPC replies that list what is stored (the mempool's transactions, the contract registry's
// records). Each is kept under what it shows (the store's version, and for contracts the
// author), sized from what is stored and charged before it is built; past a bound it is never
// built whole but written item by item as the client takes it, its length sent beforehand.
// The items of one version are read once and shared by every connection writing them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "contracts/registry.h"
#include "core/mempool.h"
#include "httpx/response.h"
#include "httpx/shared_replies.h"
#include "httpx/streamed_body.h"

namespace zelk::node {

// Items as written in a JSON list: their count, each one's exact length and text.
class JsonItems {
 public:
  virtual ~JsonItems() = default;
  virtual size_t count() const = 0;
  virtual size_t json_size(size_t i) const = 0;
  virtual std::string json(size_t i) const = 0;
  // The list "[...]": brackets, items and the commas between them.
  uint64_t list_size() const;
};

class MempoolItems final : public JsonItems {
 public:
  explicit MempoolItems(core::Mempool::Listing pool) : pool_(std::move(pool)) {}
  size_t count() const override { return pool_.txs.size(); }
  size_t json_size(size_t i) const override { return pool_.bytes[i]; }
  std::string json(size_t i) const override { return core::ToJson(*pool_.txs[i]); }
  const core::Mempool::Listing& pool() const { return pool_; }

 private:
  const core::Mempool::Listing pool_;
};

class ContractItems final : public JsonItems {
 public:
  explicit ContractItems(contracts::Listing listing) : listing_(std::move(listing)) {}
  size_t count() const override { return listing_.records.size(); }
  size_t json_size(size_t i) const override { return listing_.records[i].json_size; }
  std::string json(size_t i) const override { return contracts::ToJson(*listing_.records[i].record); }
  const contracts::Listing& listing() const { return listing_; }

 private:
  const contracts::Listing listing_;
};

// head, the items' list and tail, written item by item; each item's text is made only when
// it is due and must have the length its items gave.
class JsonListBody final : public httpx::StreamedBody {
 public:
  JsonListBody(std::string head, std::shared_ptr<const JsonItems> items, std::string tail);
  uint64_t size() const override { return size_; }
  base::Result<Piece> Next() override;

 private:
  const std::string head_;
  const std::shared_ptr<const JsonItems> items_;
  const std::string tail_;
  const uint64_t size_;
  int stage_ = 0;         // head, "[", items, "]", tail
  size_t next_ = 0;       // the item to write next
  bool comma_due_ = false;
};

// The items of each key, read once however many ask at the same time and shared while anyone
// holds them; nothing is kept once no one does.
template <class Items>
class SharedItems {
 public:
  std::shared_ptr<const Items> Get(const std::string& key,
                                   const std::function<std::shared_ptr<const Items>()>& read) {
    std::lock_guard lk(mu_);
    if (auto it = held_.find(key); it != held_.end()) {
      if (auto items = it->second.lock()) return items;
    }
    std::erase_if(held_, [](const auto& kv) { return kv.second.expired(); });
    std::shared_ptr<const Items> items = read();
    held_[key] = items;
    return items;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<const Items>> held_;
};

// What the RPC's listing replies share.
struct ListReplies {
  explicit ListReplies(httpx::SharedReplies& r) : replies(r) {}
  httpx::SharedReplies& replies;
  // Replies past this many bytes are written item by item (8 MiB).
  std::atomic<size_t> stream_above{size_t{8} << 20};
  SharedItems<MempoolItems> mempool;
  SharedItems<ContractItems> contracts;
};

// "/mempool": {"size":N,"transactions":[...]}.
void WriteMempool(httpx::ResponseWriter& w, ListReplies& lists, const core::Mempool& pool);
// "/contract/list": {"contracts":[...]}, null when there are none.
void WriteContractList(httpx::ResponseWriter& w, ListReplies& lists,
                       const contracts::Registry& registry, const std::string& author);

}  // namespace zelk::node
