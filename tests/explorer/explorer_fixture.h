// A real chain mined at the easiest target, its index and an explorer server on 127.0.0.1
// port 0, with a raw HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/test_chain.h"
#include "explorer/indexer.h"
#include "explorer/server.h"
#include "httpx/reply_budget.h"
#include "httpx/test_client.h"
#include "zelkscript/spec.h"

namespace zelk::explorer::testing {

using core::testing::TestWallet;
using httpx::testing::Reply;

// A signed deploy of spec from `from`.
inline core::Transaction SignedDeploy(const wallet::Wallet& from, zelkscript::ContractSpec spec,
                                      std::string to, uint64_t nonce, uint64_t fee) {
  core::Transaction tx;
  tx.from = from.Address();
  tx.to = std::move(to);
  tx.fee = fee;
  tx.nonce = nonce;
  tx.timestamp = 1'700'000'100;
  tx.op = core::ContractOp{"deploy", "", std::move(spec), ""};
  if (!tx.Sign(from)) std::abort();
  return tx;
}

// A deploy of a small escrow contract: a contract operation that moves nothing to its `To` text.
inline core::Transaction DeployNaming(const wallet::Wallet& from, std::string name,
                                     std::string to, uint64_t nonce) {
  zelkscript::ContractSpec spec;
  spec.schema = "zelkscript/v1";
  spec.name = std::move(name);
  spec.params.emplace();
  for (std::string key : {"seller", "arbiter"}) {
    spec.params->push_back({key, key, "text", from.Address(), false});
  }
  spec.params->push_back({"amount", "amount", "text", "1000", false});
  zelkscript::Clause clause;
  clause.id = "release";
  clause.trigger = {"on_approval", "arbiter"};
  clause.conditions.emplace();
  clause.actions.emplace();
  clause.actions->push_back({"release", "seller", "amount", "", ""});
  spec.clauses.emplace().push_back(std::move(clause));
  return SignedDeploy(from, std::move(spec), std::move(to), nonce, 0);
}

// A deploy whose description of `bytes` bytes sets its size; the nonce makes its contract unique.
inline core::Transaction DeployOfSize(const wallet::Wallet& from, uint64_t nonce, size_t bytes) {
  zelkscript::ContractSpec spec;
  spec.schema = "zelkscript/v1";
  spec.name = "filler " + std::to_string(nonce);
  spec.description = std::string(bytes, 'd');
  spec.clauses = std::vector<zelkscript::Clause>{{"c1", "release", {"manual", ""}, std::nullopt, std::nullopt}};
  return SignedDeploy(from, std::move(spec), "", nonce, 1);
}

// A deploy whose description of about `bytes` bytes is text that needs escaping throughout:
// "<", ">", "&", quotes, a control character, U+2028 and characters of two to four bytes.
inline core::Transaction DeployOfEscapes(const wallet::Wallet& from, uint64_t nonce, size_t bytes) {
  core::Transaction tx = DeployOfSize(from, nonce, 0);
  std::string& text = tx.op->spec->description;
  while (text.size() < bytes) text += "d<\xc3\xa9>\xe2\x82\xac&\"\n\xf0\x9f\x98\x80\xe2\x80\xa8";
  if (!tx.Sign(from)) std::abort();
  return tx;
}

// `count` deploys of `bytes` each from `from`, nonces from first_nonce on.
inline std::vector<core::Transaction> Deploys(const wallet::Wallet& from, uint64_t first_nonce,
                                              size_t count, size_t bytes) {
  std::vector<core::Transaction> txs;
  for (size_t i = 0; i < count; ++i) txs.push_back(DeployOfSize(from, first_nonce + i, bytes));
  return txs;
}

// Readers of other blocks hold all of the process's reply room but 1 MiB. One that takes
// nothing asks for the large block at held_target; then an honest client asks for another
// large block at honest_target and must get it whole (`want`), and the room is never passed.
inline void ExpectLargeBlockServedWhileRoomIsHeld(uint16_t port, std::string_view held_target,
                                                  std::string_view honest_target,
                                                  const std::string& want) {
  constexpr size_t kRoom = size_t{256} << 20;  // the process's
  httpx::ReplyBudget& room = httpx::ReplyBudget::Process();
  ASSERT_EQ(room.held(), 0u);
  constexpr size_t kOthers = kRoom - (size_t{1} << 20);
  ASSERT_TRUE(room.Acquire(kOthers, httpx::ReplyBudget::Clock::now()));
  struct GiveBack {
    httpx::ReplyBudget& room;
    ~GiveBack() { room.Release(kOthers); }
  } give_back{room};

  // It asks and never reads, with a 4 KiB receive window: the write of its reply stays stuck.
  httpx::testing::RawConn silent(port, nullptr, 4096);
  ASSERT_TRUE(silent.connected() && silent.Send(httpx::testing::Get(held_target)));
  // Its reply is being written: whatever it holds is charged, and within the room.
  ASSERT_TRUE(httpx::testing::WaitUntil([&] { return room.held() > kOthers; }))
      << "the silent reader's reply was never charged";
  EXPECT_LE(room.held(), kRoom) << "a reply was built past the room";

  httpx::testing::RawConn honest(port);
  ASSERT_TRUE(honest.Send(httpx::testing::Get(honest_target)));
  std::optional<Reply> r = honest.ReadReply(false, 30000);
  ASSERT_TRUE(r.has_value()) << "no reply to " << honest_target << " while the room was held";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_TRUE(r->body == want) << honest_target << " is not the block's JSON";
  EXPECT_LE(room.held(), kRoom);
}

class ExplorerFixture : public core::testing::ChainFixture {
 protected:
  // Builds and starts the index, then serves the explorer.
  void Serve() {
    ix_ = NewIndexer(*chain_);
    ix_->Start();
    server_ = NewServer(*chain_, ix_, [] { return int64_t{3}; }, [] { return int64_t{2}; });
    http_ = std::make_unique<httpx::testing::TestServer>(server_->Handler());
    ASSERT_TRUE(http_->ok());
  }

  Reply Get(std::string_view target, std::string_view method = "GET") {
    httpx::testing::RawConn conn(http_->port());
    EXPECT_TRUE(conn.connected());
    EXPECT_TRUE(conn.Send(httpx::testing::Get(target, "", method)));
    auto reply = conn.ReadReply(method == "HEAD");
    EXPECT_TRUE(reply.has_value()) << target;
    return reply.value_or(Reply{});
  }

  std::shared_ptr<Indexer> ix_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<httpx::testing::TestServer> http_;
};

}  // namespace zelk::explorer::testing
