// A real chain mined at the easiest target, its index and an explorer server on 127.0.0.1
// port 0, with a raw HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/test_chain.h"
#include "explorer/indexer.h"
#include "explorer/server.h"
#include "httpx/test_client.h"
#include "zelkscript/spec.h"

namespace zelk::explorer::testing {

using core::testing::TestWallet;
using httpx::testing::Reply;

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
  core::Transaction tx;
  tx.from = from.Address();
  tx.to = std::move(to);
  tx.nonce = nonce;
  tx.timestamp = 1'700'000'100;
  tx.op = core::ContractOp{"deploy", "", std::move(spec), ""};
  if (!tx.Sign(from)) std::abort();
  return tx;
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
