// The explorer's web site over the chain and its transaction index: HTML pages, a JSON API,
// plain-text supply figures and a health check. Read-only; every request reads afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockchain.h"
#include "explorer/block_list.h"
#include "explorer/indexer.h"
#include "explorer/pages.h"
#include "httpx/router.h"
#include "httpx/shared_replies.h"

namespace zelk::explorer {

// The pair the rich list sorts.
struct kv {
  std::string addr;
  uint64_t bal = 0;
};

class Server : public std::enable_shared_from_this<Server> {
  struct Token {};

 public:
  using Counter = std::function<int64_t()>;

  Server(Token, core::Blockchain& chain, std::shared_ptr<Indexer> ix, Counter peer_count,
         Counter mempool_size);

  // The 17 GET routes. The router keeps the server alive.
  httpx::Router Handler() const;

  Stats stats() const;
  std::vector<richRow> richlist(int64_t limit) const;
  // A decimal height (digits only, up to 2^64 - 1) names a best-chain block and nothing
  // else; any other text is a block hash on any branch.
  core::BlockPtr resolveBlock(std::string_view id) const;
  // The tip's height minus h plus 1 for a block on the best chain; 0 for one that is not
  // (a side branch, or one that left the best chain).
  uint64_t confirmations(uint64_t height, std::string_view hash) const;

  // Lists past this many bytes are written in pieces as the client takes them (8 MiB).
  void setStreamAbove(size_t bytes) { stream_above_ = bytes; }
  // A block's JSON past stream_above is written in runs of about piece_bytes; before the first
  // request.
  void setBlockBounds(size_t stream_above, size_t piece_bytes) {
    blocks_.SetBounds(stream_above, piece_bytes);
  }
  // What the server keeps of its replies.
  const httpx::SharedReplies& replies() const { return replies_; }

 private:
  friend std::shared_ptr<Server> NewServer(core::Blockchain&, std::shared_ptr<Indexer>,
                                           Counter, Counter);

  // Newest first along the parent links from the tip (or from), at most limit, down to the
  // genesis.
  std::vector<core::BlockPtr> recentBlocks(int64_t limit) const;
  std::vector<core::BlockPtr> recentBlocks(core::BlockPtr from, int64_t limit) const;
  // Shows the page in full once per key; a large block's or transaction's page takes a while.
  void renderShared(httpx::ResponseWriter& w, const std::string& key,
                    const std::function<std::string()>& page) const;

  void pageOverview(httpx::ResponseWriter& w, httpx::Request& r) const;
  void pageBlock(httpx::ResponseWriter& w, httpx::Request& r) const;
  void pageTx(httpx::ResponseWriter& w, httpx::Request& r) const;
  void pageAddress(httpx::ResponseWriter& w, httpx::Request& r) const;
  void pageRichlist(httpx::ResponseWriter& w, httpx::Request& r) const;
  void search(httpx::ResponseWriter& w, httpx::Request& r) const;
  void apiStats(httpx::ResponseWriter& w, httpx::Request& r) const;
  void apiBlocks(httpx::ResponseWriter& w, httpx::Request& r) const;
  void apiBlock(httpx::ResponseWriter& w, httpx::Request& r) const;
  void apiTx(httpx::ResponseWriter& w, httpx::Request& r) const;
  void apiAddress(httpx::ResponseWriter& w, httpx::Request& r) const;
  void apiRichlist(httpx::ResponseWriter& w, httpx::Request& r) const;
  void apiSupply(httpx::ResponseWriter& w, httpx::Request& r) const;
  void healthz(httpx::ResponseWriter& w, httpx::Request& r) const;
  // A plain-text route answering the figure as coins.
  httpx::Handler plain(std::function<uint64_t()> figure) const;

  core::Blockchain& chain_;
  std::shared_ptr<Indexer> ix_;
  Counter peerCount_;
  Counter mempoolSize_;
  // Blocks' JSON and pages, built once while many ask.
  mutable httpx::SharedReplies replies_;
  mutable BlockReplies blocks_{replies_};
  size_t stream_above_ = size_t{8} << 20;
};

// An absent counting function counts 0.
std::shared_ptr<Server> NewServer(core::Blockchain& chain, std::shared_ptr<Indexer> ix,
                                  Server::Counter peer_count, Server::Counter mempool_size);

// An HTML page with "text/html; charset=utf-8".
void render(httpx::ResponseWriter& w, std::string_view html);
// The status, then the error page with the message.
void renderError(httpx::ResponseWriter& w, int status, std::string_view message);

}  // namespace zelk::explorer
