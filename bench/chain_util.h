// Shared by the programs that build a chain of their own: deterministic wallets, signed
// transfers and blocks mined at the easiest target.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/bigint.h"
#include "base/header_hasher.h"
#include "core/block.h"
#include "core/pow.h"
#include "core/reward.h"
#include "core/transaction.h"
#include "wallet/keys.h"

namespace zelk::benchchain {

// Private key 0x…01 for index 0, 0x…02 for 1, …
inline wallet::Wallet WalletNo(int index) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", index + 1);
  auto w = wallet::FromPrivateKeyHex(hex);
  if (!w) std::abort();
  return *w;
}

inline core::Transaction Transfer(const wallet::Wallet& from, const std::string& to, uint64_t amount,
                                  uint64_t fee, uint64_t nonce) {
  core::Transaction tx;
  tx.from = from.Address();
  tx.to = to;
  tx.amount = amount;
  tx.fee = fee;
  tx.nonce = nonce;
  tx.timestamp = 1'700'000'100;
  if (!tx.Sign(from)) std::abort();
  return tx;
}

// A child of parent, 30 s later, whose coinbase pays miner.
inline core::Block Next(const core::Block& parent, const std::string& miner,
                        std::vector<core::Transaction> txs = {}, uint32_t bits = core::kPowLimitBits) {
  core::Block b;
  b.header.version = 1;
  b.header.prev_hash = parent.Hash();
  b.header.timestamp = parent.header.timestamp + 30;
  b.header.height = parent.header.height + 1;
  b.header.bits = bits;
  uint64_t fees = 0;
  for (const auto& tx : txs) fees += tx.fee;
  b.transactions.push_back(core::NewCoinbase(miner, b.header.height, fees));
  for (auto& tx : txs) b.transactions.push_back(std::move(tx));
  b.SetMerkleRoot();
  auto header = b.header.serialize();
  base::HeaderHasher hasher(header);
  auto target = base::BigToHash32(core::TargetFromBits(b.header.bits));
  b.header.nonce = hasher.Search(0, UINT64_MAX, 1, *target)->nonce;
  return b;
}

}  // namespace zelk::benchchain
