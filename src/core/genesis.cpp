/*
 * Builds the start of the chain. GenesisBlock assembles the fixed first block from the message and
 * the premine table, genesisState credits the same table to a fresh ledger, and MinedSupply sums
 * block rewards era by era between halvings.
 */
#include "core/genesis.h"

#include <algorithm>
#include <string>

#include "core/pow.h"
#include "core/reward.h"

namespace zelk::core {

Block GenesisBlock() {
  Block block;
  block.header.version = 1;
  block.header.prev_hash = std::string(64, '0');
  block.header.timestamp = kGenesisTimestamp;
  block.header.height = 0;
  block.header.bits = kPowLimitBits;
  block.header.nonce = 0;

  Transaction message;
  message.from = kCoinbaseSender;
  message.to = kGenesisMessage;
  block.transactions.push_back(std::move(message));
  uint64_t nonce = 1;
  for (const GenesisAllocation& row : GenesisAllocations) {
    Transaction premine;
    premine.from = kCoinbaseSender;
    premine.to = row.address;
    premine.amount = row.amount;
    premine.nonce = nonce++;
    block.transactions.push_back(std::move(premine));
  }
  // The merkle root has to be set after the last transaction is added, because it covers all of
  // them.
  block.SetMerkleRoot();
  return block;
}

State genesisState() {
  State state;
  for (const GenesisAllocation& row : GenesisAllocations) {
    Account& account = state.account(row.address);
    // The premine is far below the maximum supply, so these sums cannot fail.
    account.balance = addMoney(account.balance, row.amount).value_or(account.balance);
  }
  return state;
}

uint64_t MinedSupply(uint64_t height) {
  uint64_t total = 0;
  uint64_t k = 1;
  // Each pass covers one whole era in one step: if kHalvingInterval were 100 and height 250, the
  // passes would cover heights 1–99, then 100–199, then 200–250.
  while (k <= height) {
    uint64_t era = k / kHalvingInterval;
    uint64_t reward = BlockReward(k);
    // From era 64 on, or from the first zero reward, later heights add nothing.
    if (era >= 64 || reward == 0) break;
    uint64_t last = std::min(era * kHalvingInterval + (kHalvingInterval - 1), height);
    total += (last - k + 1) * reward;
    // Without this check, k would wrap to 0 and the loop would never end.
    if (last == UINT64_MAX) break;
    k = last + 1;
  }
  return total;
}

}  // namespace zelk::core
