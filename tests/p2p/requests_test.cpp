// What a server answers and learns: blocks by height, addresses, transactions and its pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/transaction.h"
#include "p2p/peer_util.h"

namespace zelk::p2p {
namespace {

using namespace testing;
using core::testing::SignedTransfer;
using core::testing::TestWallet;

TEST(RequestsTest, BlocksByHeight) {
  TestNode node(NodeConfig{}, FirstOf(MainBranch(), 2));
  RawPeer peer(node.addr());
  peer.Handshake("raw-1", 2);

  auto block_at = [&](std::string payload) {
    auto m = peer.Request(kGetBlock, payload);
    EXPECT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, "block");
    return m ? *m : Inbound{};
  };
  auto genesis = DecodeBlock(block_at(R"({"height":0})"));
  ASSERT_TRUE(genesis && genesis->found && genesis->block);
  EXPECT_EQ(genesis->block->Hash(), core::GenesisBlock().Hash());
  auto second = DecodeBlock(block_at(R"({"height":2})"));
  ASSERT_TRUE(second && second->found && second->block);
  EXPECT_EQ(*second->block, MainBranch()[1]);
  Inbound above = block_at(R"({"height":3})");
  EXPECT_EQ(std::string(*above.Payload()), R"({"found":false})");

  // A request that does not fit its record is no honest node's: it costs the link.
  ASSERT_TRUE(peer.Send(kGetBlock, R"({"height":"1"})"));
  EXPECT_TRUE(peer.Closed());
}

PeersPayload Batch(int from, int count) {
  PeersPayload p;
  for (int i = from; i < from + count; ++i) p.addrs.push_back("h" + std::to_string(i) + ":1");
  return p;
}

TEST(RequestsTest, AddressesLearnedFromPeersAreChecked) {
  std::string own = FreeLoopbackAddr();
  ASSERT_FALSE(own.empty());
  TestNode node(NodeConfig{.seeds = {"seed.example:8338"}, .listen = own});
  RawPeer peer(node.addr());
  peer.Handshake("raw-1");

  ASSERT_TRUE(peer.Send(kPeers, PeersPayload{{own, "", "no-port", "bad\nhost:1", "h:99999",
                                              "10.1.1.1:8338", "10.1.1.1:8338", ":8338"}}));
  peer.Sync();
  auto known = node.server().KnownAddrs();
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, (std::vector<std::string>{"10.1.1.1:8338", ":8338", "seed.example:8338"}));

  // "getpeers" is answered with the whole book.
  auto reply = peer.Request(kGetPeers, kEmptyPayload);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, "peers");
  auto listed = DecodePeers(*reply);
  ASSERT_TRUE(listed);
  std::sort(listed->addrs.begin(), listed->addrs.end());
  EXPECT_EQ(listed->addrs, known);

  // At most 100 addresses are taken from one message.
  ASSERT_TRUE(peer.Send(kPeers, Batch(0, 150)));
  peer.Sync();
  EXPECT_EQ(node.server().KnownAddrs().size(), 103u);
}

// One peer's lists hold at most 125 entries of the book, each new one in place of an older
// one of its own; another peer's addresses are still learned, and the seed stays.
TEST(RequestsTest, OnePeerCannotFillTheAddressBook) {
  TestNode node(NodeConfig{.seeds = {"seed.example:8338"}});
  RawPeer flooder(node.addr(), "127.0.0.2");
  flooder.Handshake("flooder");
  for (int i = 0; i < 1100; i += 100) ASSERT_TRUE(flooder.Send(kPeers, Batch(i, 100)));
  flooder.Sync();
  auto known = node.server().KnownAddrs();
  EXPECT_EQ(known.size(), 126u);
  EXPECT_NE(std::find(known.begin(), known.end(), "h1099:1"), known.end());
  EXPECT_NE(std::find(known.begin(), known.end(), "seed.example:8338"), known.end());

  RawPeer other(node.addr(), "127.0.0.3");
  other.Handshake("other", 0, "10.9.9.9:8338");
  ASSERT_TRUE(other.Send(kPeers, PeersPayload{{"10.8.8.8:8338"}}));
  other.Sync();
  known = node.server().KnownAddrs();
  EXPECT_EQ(known.size(), 128u);
  for (const char* addr : {"10.9.9.9:8338", "10.8.8.8:8338"}) {
    EXPECT_NE(std::find(known.begin(), known.end(), addr), known.end()) << addr;
  }
}

class TxTest : public ::testing::Test {
 protected:
  // One block pays wallet 0, which then has coins to send.
  TxTest() : node_(NodeConfig{}, FirstOf(MainBranch(), 1)) {}

  core::Transaction Pay(uint64_t nonce, uint64_t fee = 10) {
    return SignedTransfer(TestWallet(0), Miner(1), 1000, fee, nonce);
  }

  TestNode node_;
};

TEST_F(TxTest, NewTransactionsAreRelayedOnceToEveryPeerButTheSender) {
  RawPeer sender(node_.addr());
  sender.Handshake("sender");
  RawPeer other(node_.addr());
  other.Handshake("other");
  ASSERT_TRUE(WaitFor([&] { return node_.server().PeerCount() == 2; }));

  core::Transaction tx1 = Pay(0);
  // Padding in an unknown member does not travel on.
  std::string padded = core::ToJson(tx1);
  padded.insert(1, R"("padding":")" + std::string(1000, 'p') + R"(",)");
  ASSERT_TRUE(sender.Send(kNewTx, R"({"tx":)" + padded + "}"));
  auto relayed = other.Next();
  ASSERT_TRUE(relayed) << relayed.error().message();
  EXPECT_EQ(relayed->type, "newtx");
  EXPECT_EQ(relayed->Payload()->find("padding"), std::string_view::npos);
  EXPECT_EQ(relayed->bytes,
            Body(Encode(kNewTx, NewTxPayload{std::make_shared<core::Transaction>(tx1)})).size());
  auto relayed_tx = DecodeNewTx(*relayed);
  ASSERT_TRUE(relayed_tx && relayed_tx->tx);
  EXPECT_EQ(*relayed_tx->tx, tx1);
  EXPECT_TRUE(node_.mempool().Has(tx1.ID()));

  // The same transaction again is neither added nor relayed; the next new one is.
  core::Transaction tx2 = Pay(1);
  ASSERT_TRUE(sender.Send(kNewTx, NewTxPayload{std::make_shared<core::Transaction>(tx1)}));
  ASSERT_TRUE(sender.Send(kNewTx, NewTxPayload{std::make_shared<core::Transaction>(tx2)}));
  auto second = other.Next();
  ASSERT_TRUE(second);
  auto decoded = DecodeNewTx(*second);
  ASSERT_TRUE(decoded && decoded->tx);
  EXPECT_EQ(decoded->tx->ID(), tx2.ID());
  // Nothing came back to the sender.
  EXPECT_TRUE(sender.Sync().empty());

  // An invalid transaction (bad signature) is not relayed either.
  core::Transaction forged = Pay(2);
  forged.amount = 999;
  ASSERT_TRUE(sender.Send(kNewTx, NewTxPayload{std::make_shared<core::Transaction>(forged)}));
  sender.Sync();
  EXPECT_FALSE(node_.mempool().Has(forged.ID()));

  // The node's own transactions go to every peer.
  core::Transaction own = Pay(2);
  node_.server().BroadcastTx(own);
  for (RawPeer* p : {&sender, &other}) {
    auto m = p->Next();
    ASSERT_TRUE(m);
    auto t = DecodeNewTx(*m);
    ASSERT_TRUE(t && t->tx);
    EXPECT_EQ(t->tx->ID(), own.ID());
  }
}

TEST_F(TxTest, MempoolExchange) {
  RawPeer sender(node_.addr());
  sender.Handshake("sender");
  RawPeer other(node_.addr());
  other.Handshake("other");
  ASSERT_TRUE(WaitFor([&] { return node_.server().PeerCount() == 2; }));

  // Transactions of a "mempool" reply are added but not relayed.
  core::Transaction cheap = Pay(0, 5);
  core::Transaction dear = Pay(1, 50);
  MemPoolPayload pool{{std::make_shared<core::Transaction>(cheap), nullptr,
                       std::make_shared<core::Transaction>(dear)}};
  ASSERT_TRUE(sender.Send(kMempool, pool));
  sender.Sync();
  EXPECT_EQ(node_.mempool().Size(), 2u);
  core::Transaction marker = Pay(2);
  node_.server().BroadcastTx(marker);
  auto m = other.Next();
  ASSERT_TRUE(m);
  auto t = DecodeNewTx(*m);
  ASSERT_TRUE(t && t->tx);
  EXPECT_EQ(t->tx->ID(), marker.ID());

  // "getmempool" gives the pool, best-paying first.
  auto reply = other.Request(kGetMempool, kEmptyPayload);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, "mempool");
  auto txs = DecodeMempool(*reply);
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->txs.size(), 2u);
  EXPECT_EQ(txs->txs[0]->ID(), dear.ID());
  EXPECT_EQ(txs->txs[1]->ID(), cheap.ID());
}

TEST_F(TxTest, ABlockFromAPeerTakesItsTransactionsOutOfThePool) {
  core::Transaction tx = Pay(0);
  ASSERT_TRUE(node_.mempool().Add(tx, node_.chain()));
  RawPeer peer(node_.addr());
  peer.Handshake("miner", 1);
  core::Block block = core::testing::NextBlock(MainBranch()[0], Miner(2), {.txs = {tx}});
  ASSERT_TRUE(peer.Send(kNewBlock, NewBlockPayload{std::make_shared<core::Block>(block)}));
  ASSERT_TRUE(WaitFor([&] { return node_.chain().Height() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return !node_.mempool().Has(tx.ID()); }));
}

}  // namespace
}  // namespace zelk::p2p
