// The explorer's HTML pages, written by one function per page from a page record. Every
// value that comes from the chain or the request passes through an escaper for its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/block.h"
#include "explorer/tx_index.h"

namespace zelk::explorer {

// The network statistics, shared by the overview page and "/api/stats".
struct Stats {
  std::string circulating_supply;
  uint32_t difficulty_bits = 0;
  uint64_t height = 0;
  std::string max_supply;
  int64_t mempool = 0;
  uint64_t next_block_reward = 0;
  int64_t peers = 0;
  std::string tip_hash;
  std::string total_supply;
  int64_t total_transactions = 0;
};

// One line of the rich list.
struct richRow {
  int64_t rank = 0;
  std::string address;
  uint64_t balance_flux = 0;
  double pct = 0;
  std::string label;
};

// One line of the overview's block table.
struct blockRow {
  uint64_t height = 0;
  std::string hash;
  int64_t time = 0;
  int64_t txs = 0;
  uint64_t reward_flux = 0;
};

// One line of the address page's table.
struct addrTxRow {
  std::string txid;
  uint64_t height = 0;
  int64_t time = 0;
  std::string direction;     // "mined", "self", "out" or "in"
  std::string counterparty;  // "coinbase" or an address
  uint64_t amount_flux = 0;
};

struct OverviewPage {
  Stats stats;
  std::vector<blockRow> blocks;
};
struct BlockPage {
  const core::Block* block = nullptr;
  std::string hash;
  uint64_t confirmations = 0;
};
struct TxPage {
  const core::Transaction* tx = nullptr;
  TxRef ref;
  uint64_t confirmations = 0;
};
struct AddressPage {
  std::string address;
  uint64_t balance_flux = 0;
  uint64_t nonce = 0;
  std::vector<addrTxRow> txs;
  int64_t total = 0;
};

std::string overviewPage(const OverviewPage& p);
std::string blockPage(const BlockPage& p);
std::string txPage(const TxPage& p);
std::string addressPage(const AddressPage& p);
std::string richlistPage(const std::vector<richRow>& rows);
std::string errorPage(std::string_view message);

// The one style sheet every page embeds.
extern const std::string_view kStyleSheet;

}  // namespace zelk::explorer
