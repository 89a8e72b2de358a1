/*
 * Builds the coinbase from the block reward at a height and the block's fees.
 */
#include "core/reward.h"

#include <limits>

namespace zelk::core {

Transaction NewCoinbase(std::string_view recipient, uint64_t height, uint64_t fees) {
  Transaction tx;
  tx.from = kCoinbaseSender;
  tx.to = recipient;
  uint64_t reward = BlockReward(height);
  // A sum past 2^64 - 1 becomes that maximum, which exceeds MaxSupply, so applyBlock refuses it.
  tx.amount = fees > std::numeric_limits<uint64_t>::max() - reward
                  ? std::numeric_limits<uint64_t>::max()
                  : reward + fees;
  tx.nonce = height;
  return tx;
}

}  // namespace zelk::core
