/*
 * Checks the explorer's transaction index, which takes blocks in height order, maps each
 * transaction ID to the place it first appeared, and lists each address's transactions newest
 * first along with a total count. The fixture builds unmined blocks whose height is the current
 * block count, so each Add extends the chain by one and popBack undoes the most recent block. Pay
 * and Coinbase build transactions whose IDs the tests can control and rebuild. Ids flattens an
 * addressTxs result into the ID order the tests compare against.
 */
#include "explorer/tx_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "core/genesis.h"

namespace zelk::explorer {
namespace {

constexpr const char* kA = "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y";
constexpr const char* kB = "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96";

// The signature is made from amount and nonce, so payments that differ in either get different
// IDs. Two calls with equal arguments build equal transactions, which the repeat tests use to put
// one ID in several blocks.
core::Transaction Pay(std::string from, std::string to, uint64_t amount, uint64_t nonce = 0) {
  core::Transaction tx;
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.nonce = nonce;
  tx.signature = std::to_string(amount) + ":" + std::to_string(nonce);  // distinct IDs
  return tx;
}

// The height goes into the nonce, so coinbases to one address at different heights differ. Calling
// Coinbase(kA, 0) again rebuilds the same transaction, which lets a test read its ID later.
core::Transaction Coinbase(std::string to, uint64_t height) {
  core::Transaction tx;
  tx.from = std::string(core::kCoinbaseSender);
  tx.to = std::move(to);
  tx.amount = 5'000'000'000;
  tx.nonce = height;
  return tx;
}

// Unmined blocks: the index reads heights, timestamps and transactions only.
class TxIndexTest : public ::testing::Test {
 protected:
  // The height is read from blocks() before appending, so blocks must come in order from 0.
  // Timestamps step 30 s per height, so height 2 gets 1'700'000'060. The hash given to append is
  // computed here from the block.
  core::BlockPtr Add(std::vector<core::Transaction> txs) {
    auto b = std::make_shared<core::Block>();
    b->header.height = index_.blocks();
    b->header.timestamp = 1'700'000'000 + 30 * static_cast<int64_t>(b->header.height);
    b->transactions = std::move(txs);
    index_.append(b, b->Hash());
    return b;
  }
  // Keeps only the list half of addressTxs. The default limit of 100 is above every list these
  // tests build, so the full newest-first order is compared.
  std::vector<std::string> Ids(std::string_view addr, int64_t limit = 100) {
    std::vector<std::string> ids;
    for (const TxRef& r : index_.addressTxs(addr, limit).first) ids.push_back(r.txid);
    return ids;
  }

  TxIndex index_;
};

// All four genesis transactions are counted, and hashAt gives null for any height past the last
// one appended.
TEST_F(TxIndexTest, GenesisIsIndexedAtHeightZero) {
  core::Block genesis = core::GenesisBlock();
  index_.append(std::make_shared<core::Block>(genesis), genesis.Hash());
  EXPECT_EQ(index_.totalTxs(), 4);
  ASSERT_NE(index_.hashAt(0), nullptr);
  EXPECT_EQ(*index_.hashAt(0), genesis.Hash());
  EXPECT_EQ(index_.hashAt(1), nullptr);

  const auto& message = genesis.transactions[0];
  const TxIndex::Entry* e = index_.find(message.ID());
  ASSERT_NE(e, nullptr);
  // The expected TxRef holds the txid, the block hash, the height, the index within the block and
  // the timestamp, with the first genesis transaction at height 0, index 0.
  EXPECT_EQ(e->ref, (TxRef{message.ID(), genesis.Hash(), 0, 0, core::kGenesisTimestamp}));
  EXPECT_EQ(*e->tx, message);
  // Listed under the message text, never under the coinbase sender.
  EXPECT_EQ(Ids(core::kGenesisMessage), std::vector<std::string>{message.ID()});
  // The second member of the pair is the address's total, and 0 here means nothing is filed under
  // the coinbase sender.
  EXPECT_EQ(index_.addressTxs(core::kCoinbaseSender, 10).second, 0);
  EXPECT_EQ(Ids(kA), std::vector<std::string>{genesis.transactions[1].ID()});
}

TEST_F(TxIndexTest, WhoIsListed) {
  core::Transaction self = Pay(kA, kA, 7);
  core::Transaction no_recipient = Pay(kA, "", 8);
  core::Transaction op_to_b = Pay(kA, kB, 0, 1);
  op_to_b.op = core::ContractOp{"invoke", "c1", std::nullopt, ""};
  core::Transaction pay = Pay(kA, kB, 9);
  Add({Coinbase(kA, 0), self, no_recipient, op_to_b, pay});

  // Every transaction names kA, so kA lists all five newest first. Within one block a higher index
  // comes first, so pay (index 4) leads and the coinbase (index 0) ends the list. The self-payment
  // appears once, not twice.
  EXPECT_EQ(Ids(kA), (std::vector<std::string>{pay.ID(), op_to_b.ID(), no_recipient.ID(),
                                               self.ID(), Coinbase(kA, 0).ID()}));
  // The contract operation names kB but pays it nothing: kB has only the payment.
  EXPECT_EQ(Ids(kB), std::vector<std::string>{pay.ID()});
  // An empty recipient files nothing under the empty address.
  EXPECT_EQ(index_.addressTxs("", 10).second, 0);
  EXPECT_EQ(index_.totalTxs(), 5);
}

TEST_F(TxIndexTest, RepeatedIdKeepsFirstLocation) {
  core::Transaction pay = Pay(kA, kB, 5);
  core::BlockPtr first = Add({Coinbase(kA, 0), pay});
  Add({Coinbase(kA, 1), pay, pay});
  // The second block repeats pay twice, but only new IDs count, so the total is 3: two coinbases
  // and pay once.
  EXPECT_EQ(index_.totalTxs(), 3);
  const TxIndex::Entry* e = index_.find(pay.ID());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ref.height, 0u);
  EXPECT_EQ(e->ref.index, 1);
  EXPECT_EQ(e->ref.block_hash, first->Hash());
  EXPECT_EQ(Ids(kB), std::vector<std::string>{pay.ID()});
  // kA's total of 3 is the two coinbases plus pay once, so repeated IDs add no address entries.
  EXPECT_EQ(index_.addressTxs(kA, 10).second, 3);
}

TEST_F(TxIndexTest, AddressTxsNewestFirstWithLimit) {
  std::vector<std::string> ids;
  for (uint64_t h = 0; h < 3; ++h) {
    std::vector<core::Transaction> txs{Coinbase(kB, h)};
    // Height 0 has three payments and heights 1 and 2 have two each, all after a coinbase at index
    // 0. kA therefore has 7 entries. The nonce h * 10 + i keeps every payment ID distinct.
    for (uint64_t i = 0; i < (h == 0 ? 3u : 2u); ++i) txs.push_back(Pay(kA, kB, 1, h * 10 + i));
    for (const auto& tx : txs) {
      if (!tx.IsCoinbase()) ids.push_back(tx.ID());
    }
    Add(std::move(txs));
  }
  ASSERT_EQ(ids.size(), 7u);
  auto [five, total] = index_.addressTxs(kA, 5);
  EXPECT_EQ(total, 7);
  ASSERT_EQ(five.size(), 5u);
  // ids is in chain order, so newest first is ids reversed. five[0] is ids[6] (height 2, index 2),
  // and five[4] is ids[2], the last payment at height 0, index 3.
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(five[k].txid, ids[6 - k]) << k;
  EXPECT_EQ(five[0].height, 2u);
  EXPECT_EQ(five[0].index, 2);
  EXPECT_EQ(five[4].height, 0u);
  EXPECT_EQ(five[4].index, 3);
  // A zero or negative limit, down to INT64_MIN, returns no rows but still reports the full total.
  for (int64_t limit : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    auto [none, all] = index_.addressTxs(kA, limit);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(all, 7);
  }
  // The largest limit returns all seven entries.
  EXPECT_EQ(index_.addressTxs(kA, INT64_MAX).first.size(), 7u);
  auto [unknown, zero] = index_.addressTxs("nobody", 5);
  EXPECT_TRUE(unknown.empty());
  EXPECT_EQ(zero, 0);
}

TEST_F(TxIndexTest, UnknownIdIsNotFound) {
  Add({Coinbase(kA, 0)});
  EXPECT_EQ(index_.find(std::string(64, '0')), nullptr);
  EXPECT_EQ(index_.find(""), nullptr);
}

TEST_F(TxIndexTest, PopBackUndoesTheLastBlock) {
  core::Transaction pay = Pay(kA, kB, 5);
  core::Transaction later = Pay(kB, kA, 2);
  Add({Coinbase(kA, 0), pay});
  // The second block repeats `pay` (its first location stays) and brings two new ones.
  core::Transaction cb1 = Coinbase(kB, 1);
  Add({cb1, later, pay});
  // The total is 4: coinbase and pay from height 0, plus cb1 and later. The repeated pay is not
  // new.
  EXPECT_EQ(index_.totalTxs(), 4);

  // popBack removes only what the last block added. later and cb1 go away, while pay keeps its
  // height-0 entry because the first block put it there.
  index_.popBack();
  EXPECT_EQ(index_.blocks(), 1u);
  EXPECT_EQ(index_.totalTxs(), 2);
  EXPECT_EQ(index_.find(later.ID()), nullptr);
  EXPECT_EQ(index_.find(cb1.ID()), nullptr);
  ASSERT_NE(index_.find(pay.ID()), nullptr);
  EXPECT_EQ(index_.find(pay.ID())->ref.height, 0u);
  // kA keeps pay and its own coinbase, and the later payment from kB to kA is gone.
  EXPECT_EQ(Ids(kA), (std::vector<std::string>{pay.ID(), Coinbase(kA, 0).ID()}));
  EXPECT_EQ(Ids(kB), std::vector<std::string>{pay.ID()});

  // Indexing another block at that height works as on a fresh index.
  core::Transaction other = Pay(kA, kB, 6);
  // Add takes its height from blocks(), so this block reuses height 1.
  Add({Coinbase(kA, 1), other});
  EXPECT_EQ(index_.find(other.ID())->ref.height, 1u);
  // kB now lists the new height-1 payment ahead of pay, newest first.
  EXPECT_EQ(Ids(kB), (std::vector<std::string>{other.ID(), pay.ID()}));

  index_.popBack();
  index_.popBack();
  EXPECT_EQ(index_.blocks(), 0u);
  EXPECT_EQ(index_.totalTxs(), 0);
  EXPECT_EQ(index_.addressTxs(kA, 10).second, 0);
  index_.popBack();  // nothing left: no effect
  EXPECT_EQ(index_.blocks(), 0u);
}

TEST(TxRefJson, FieldOrder) {
  base::JsonWriter w;
  // Fields are written in the order txid, block_hash, height, index, timestamp, and a negative
  // timestamp is written as a signed number.
  WriteJson(w, TxRef{"ab", "cd", 7, 0, -1});
  EXPECT_EQ(w.str(), R"({"txid":"ab","block_hash":"cd","height":7,"index":0,"timestamp":-1})");
}

}  // namespace
}  // namespace zelk::explorer
