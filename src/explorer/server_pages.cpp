// The page routes: each gathers its record from the chain and the index and hands it to its
// page function.
#include "core/reward.h"
#include "explorer/server.h"
#include "wallet/keys.h"

namespace zelk::explorer {

void Server::pageOverview(httpx::ResponseWriter& w, httpx::Request&) const {
  OverviewPage p;
  // Takes 15 blocks back from the tip. Each row's reward is recomputed from the height by
  // BlockReward rather than read from the block.
  for (const core::BlockPtr& b : recentBlocks(15)) {
    p.blocks.push_back({b->header.height, b->Hash(), b->header.timestamp,
                        static_cast<int64_t>(b->transactions.size()),
                        core::BlockReward(b->header.height)});
  }
  // Stats read the tip again, so it can be newer than the top row of the block table.
  p.stats = stats();
  render(w, overviewPage(p));
}

void Server::pageBlock(httpx::ResponseWriter& w, httpx::Request& r) const {
  core::BlockPtr b = resolveBlock(r.PathValue("id"));
  if (!b) return renderError(w, 404, "Block not found");
  BlockPage p;
  p.block = b.get();
  p.hash = b->Hash();
  p.confirmations = confirmations(b->header.height, p.hash);
  // The key holds both the hash and the confirmations, so the page is rebuilt once per new block
  // on top. The lambda captures p by reference and runs inside renderShared while b still holds
  // the block.
  renderShared(w, "page " + p.hash + " " + std::to_string(p.confirmations),
               [&] { return blockPage(p); });
}

void Server::pageTx(httpx::ResponseWriter& w, httpx::Request& r) const {
  auto [tx, ref, found] = ix_->Tx(r.PathValue("id"));
  if (!found) return renderError(w, 404, "Transaction not found");
  TxPage p;
  p.tx = tx.get();
  p.ref = ref;
  p.confirmations = confirmations(ref.height, ref.block_hash);
  // Keyed by txid, containing block and confirmations, like the transaction's JSON reply.
  renderShared(w, "txpage " + ref.txid + " " + ref.block_hash + " " + std::to_string(p.confirmations),
               [&] { return txPage(p); });
}

void Server::pageAddress(httpx::ResponseWriter& w, httpx::Request& r) const {
  std::string addr = r.PathValue("addr");
  if (!wallet::ValidateAddress(addr)) return renderError(w, 400, "Invalid address");
  AddressPage p;
  core::Account account = chain_.Account(addr);
  p.address = addr;
  p.balance_flux = account.balance;
  p.nonce = account.nonce;
  // Takes at most 50 references; p.total is the full count.
  auto [refs, total] = ix_->AddressTxs(addr, 50);
  p.total = total;
  for (const TxRef& ref : refs) {
    // Each reference is looked up again for the transaction body, and a reference with no entry is
    // skipped.
    auto [tx, at, found] = ix_->Tx(ref.txid);
    if (!found) continue;
    addrTxRow row{ref.txid, ref.height, ref.timestamp, "", "", tx->amount};
    if (tx->IsCoinbase()) {
      row.direction = "mined";
      row.counterparty = "coinbase";
    } else if (tx->from == addr && tx->to == addr) {
      row.direction = "self";
      row.counterparty = addr;
    } else if (tx->from == addr) {
      row.direction = "out";
      row.counterparty = tx->to;
    } else {
      row.direction = "in";
      row.counterparty = tx->from;
    }
    p.txs.push_back(std::move(row));
  }
  render(w, addressPage(p));
}

void Server::pageRichlist(httpx::ResponseWriter& w, httpx::Request&) const {
  render(w, richlistPage(richlist(100)));
}

}  // namespace zelk::explorer
