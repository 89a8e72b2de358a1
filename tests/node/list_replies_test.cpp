// The RPC's listing replies ("/mempool", "/contract/list"): kept under what they show, and past
// the streaming bound written item by item with the bytes a whole build gives.
#include "node/list_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_in.h"
#include "httpx/streamed_pieces.h"
#include "rpc_json.h"
#include "zelkscript/spec.h"

namespace zelk::node::testing {
namespace {

using nlohmann::json;

json Spec(const std::string& name, const std::string& author) {
  return {{"schema", "zelkscript/v1"},
          {"name", name},
          {"author", author},
          {"network", "testnet"},
          {"createdAt", 1'700'000'000},
          {"clauses",
           {{{"id", "funded"}, {"name", "Funded"}, {"trigger", {{"type", "on_fund"}}},
             {"actions", {{{"type", "notify"}, {"note", "got funds"}}}}},
            {{"id", "poke"}, {"name", "Poke"}, {"trigger", {{"type", "manual"}}},
             {"actions", {{{"type", "notify"}, {"note", "invoked"}}}}}}}};
}

// Deployed straight into the registry, for records too large for a request body.
contracts::Deployed DeployInto(contracts::Registry& registry, const std::string& name,
                               const std::string& author) {
  const std::string text = Spec(name, author).dump();
  zelkscript::ContractSpec s;
  base::JsonIn in(text);
  EXPECT_TRUE(zelkscript::ReadSpec(in, s));
  std::vector<std::string> warnings;
  auto d = registry.Deploy(s, warnings);
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d.has_value() ? *d : contracts::Deployed{};
}

class ListReplyTest : public RouteTest {
 protected:
  std::string Deploy(const std::string& name, const std::string& author) {
    Reply r = Post("/contract/deploy", {{"spec", Spec(name, author)}});
    EXPECT_EQ(r.status, 200) << Clip(r.body);
    return Parse(r)["contract"]["contractId"];
  }
  void Fund(const std::string& id) {
    Reply r = Post("/contract/fund", {{"contractId", id}, {"from", "anyone"}, {"amount", 5}});
    EXPECT_EQ(r.status, 200) << Clip(r.body);
  }
  // The list's JSON as a whole build writes it (the reply adds a newline).
  std::string WholeList(const std::string& author) const {
    base::JsonWriter j;
    j.BeginObject().Key("contracts");
    contracts::WriteJson(j, t_.node->Contracts->ListBy(author));
    j.EndObject();
    return j.Take();
  }
  uint64_t Builds() { return t_.node->listReplies().replies.builds(); }
};

// Every spelling of one author's request, at one version of the registry, is one build; a
// deploy, or a run that changes a record's status, shows in the very next reply.
TEST_F(ListReplyTest, ContractListIsKeptUnderTheAuthorAndTheRegistryVersion) {
  const std::string a1 = Deploy("one", "alice");
  Deploy("two", "alice");
  Deploy("other", "bob");
  const uint64_t before = Builds();
  for (const char* target : {"/contract/list?author=alice", "/contract/list?x=1&author=alice",
                             "/contract/list?author=alice&author=zed", "/contract/list?author=alice"}) {
    SCOPED_TRACE(target);
    ExpectJson(t_.Get(target), 200, WholeList("alice"));
  }
  EXPECT_EQ(Builds(), before + 1);

  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t new_builds;
  };
  const std::vector<Step> steps = {
      {"fund: deployed to funded", [&] { Fund(a1); }, 1},
      {"fund again: the status stays funded", [&] { Fund(a1); }, 0},
      {"another author's deploy", [&] { Deploy("three", "bob"); }, 1},
      {"a deploy of alice's", [&] { Deploy("four", "alice"); }, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    const uint64_t at = Builds();
    ExpectJson(t_.Get("/contract/list?author=alice"), 200, WholeList("alice"));
    ExpectJson(t_.Get("/contract/list?author=alice"), 200, WholeList("alice"));
    EXPECT_EQ(Builds(), at + s.new_builds);
  }
  EXPECT_NE(WholeList("alice").find("\"status\":\"funded\""), std::string::npos);
}

// Past the bound the list is written record by record, never built, framed by its exact length.
TEST_F(ListReplyTest, PastTheBoundTheContractListIsWrittenRecordByRecord) {
  Deploy("a<b>&\u2028c", "alice");
  Deploy("plain", "alice");
  Deploy("third", "carol");
  t_.node->listReplies().stream_above = 64;
  const uint64_t before = Builds();
  for (const std::string author : {"", "alice", "carol"}) {
    SCOPED_TRACE(author);
    Reply r = t_.Get("/contract/list?author=" + author);
    const std::string want = WholeList(author) + "\n";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(want.size()));
    EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
    EXPECT_EQ(r.body, want);
  }
  EXPECT_EQ(Builds(), before);
  ExpectJson(t_.Get("/contract/list?author=nobody"), 200, R"({"contracts":null})");
}

// A client that asks for a long list and never reads holds one record's JSON in the reply
// budget, not the whole list.
TEST_F(ListReplyTest, ASilentReaderOfALongListHoldsOneRecord) {
  size_t largest = 0;
  for (char c : std::string("abcd")) {
    const contracts::Deployed d = DeployInto(*t_.node->Contracts, std::string(900'000, c), "alice");
    largest = std::max(largest, contracts::ToJson(d).size());
  }
  const size_t whole = WholeList("alice").size() + 1;
  ASSERT_GT(whole, 3 * largest);
  httpx::ReplyBudget& budget = httpx::ReplyBudget::Process();
  RawConn silent(t_.port());
  ASSERT_TRUE(silent.Send(httpx::testing::Get("/contract/list?author=alice")));
  ASSERT_TRUE(WaitFor([&] { return budget.held() > 0; }));
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(budget.held(), largest);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Past the bound the pool is written transaction by transaction with the bytes of the whole
// build, and nothing is built.
TEST_F(ListReplyTest, PastTheBoundTheMempoolIsWrittenTransactionByTransaction) {
  const wallet::Wallet w0 = TestWallet(0);
  t_.Mine(w0.Address());
  auto submit = [&](uint64_t nonce) {
    auto tx = SignedTransfer(w0, TestWallet(1).Address(), 1000 + nonce, 10, nonce);
    ASSERT_TRUE(t_.node->SubmitTransaction(tx));
  };
  for (uint64_t nonce = 0; nonce < 4; ++nonce) submit(nonce);
  const Reply whole = t_.Get("/mempool");
  const uint64_t before = Builds();
  t_.node->listReplies().stream_above = 64;
  EXPECT_EQ(t_.Get("/mempool").body, whole.body);
  submit(4);
  std::string want = "{\"size\":5,\"transactions\":[";
  const std::vector<core::TxPtr> txs = t_.node->Mempool->All();
  for (size_t i = 0; i < txs.size(); ++i) {
    if (i > 0) want += ',';
    want += core::ToJson(*txs[i]);
  }
  want += "]}\n";
  Reply r = t_.Get("/mempool");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(Builds(), before);
}

// The pieces are the list's bytes in order: one record or a few framing bytes each, never the
// whole list; a text that is not the length listed ends the body.
TEST(JsonListBody, PiecesAreOneItemEach) {
  contracts::Registry registry;
  for (const char* name : {"x", "y", "z<>"}) DeployInto(registry, name, "alice");
  auto items = std::make_shared<const ContractItems>(registry.ListShared(""));
  JsonListBody body("{\"contracts\":", items, "}\n");
  base::JsonWriter j;
  j.BeginObject().Key("contracts");
  contracts::WriteJson(j, registry.ListBy(""));
  j.EndObject();
  const std::string want = j.Take() + "\n";
  ASSERT_EQ(body.size(), want.size());
  bool ok = false;
  std::vector<httpx::testing::TakenPiece> pieces = httpx::testing::TakeAll(body, &ok);
  ASSERT_TRUE(ok);
  std::string got;
  size_t held = 0;
  for (const auto& piece : pieces) {
    EXPECT_LT(piece.bytes.size(), want.size() / 2);
    if (piece.hold) {
      EXPECT_EQ(contracts::ToJson(*items->listing().records[held].record), *piece.hold);
      ++held;
    }
    got += piece.bytes;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(held, 3u);

  // A listing whose lengths are wrong is never sent past its announced size.
  contracts::Listing wrong = registry.ListShared("");
  wrong.records[1].json_size -= 1;
  JsonListBody bad("", std::make_shared<const ContractItems>(std::move(wrong)), "");
  bool failed = false;
  for (int i = 0; i < 10 && !failed; ++i) failed = !bad.Next().has_value();
  EXPECT_TRUE(failed);
}

// One read per key while anyone holds its items, however many ask; none kept after.
TEST(SharedItems, ReadOnceWhileHeld) {
  SharedItems<int> items;
  int reads = 0;
  auto read = [&] { return std::make_shared<const int>(++reads); };
  auto first = items.Get("v1", read);
  std::vector<std::shared_ptr<const int>> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(items.Get("v1", read));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(crowd.back(), first);
  EXPECT_EQ(*items.Get("v2", read), 2);
  first.reset();
  crowd.clear();
  EXPECT_EQ(*items.Get("v1", read), 3);
}

}  // namespace
}  // namespace zelk::node::testing
