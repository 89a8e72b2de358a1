/*
 * Tests JsonListReader, which takes a JSON reply in pieces, finds the elements of one named list
 * and passes each element's raw text to a callback. The file also tests the client's Pooled call,
 * which reads the mempool. ReadAll feeds the pieces in order and then calls Finish, whose status
 * tells whether the reply ended complete. An incomplete reply, an item over the size bound and a
 * callback error are each tested, and the latter two stick for later calls.
 */
#include "rpcclient/json_list.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "rpcclient/client.h"
#include "rpcclient/fake_node.h"
#include "wallet/keys.h"

namespace zelk::rpcclient {
namespace {

using testing::FakeNode;
using testing::Json;
using testing::Request;

// Other members around the list, a decoy list of the same name one level down, and elements
// whose strings hold the characters that end elements and lists.
const std::string kReply =
    "{\"size\":3,\"other\":{\"transactions\":[\"decoy\"]},\"note\":\"],{\\\"\","
    "\"transactions\": [ {\"a\":\"x,]}\\\\\",\"b\":[1,{\"c\":\"\\\"]\"}]} ,\n\t7,\"s\\\"]\" ],\"tail\":[[]]}\n";
// Each element's text exactly as it stands in kReply, minus the whitespace around it: " ,\n\t7,"
// yields "7". The decoy list under "other" and the brackets inside "note" yield nothing.
const std::vector<std::string> kItems = {
    "{\"a\":\"x,]}\\\\\",\"b\":[1,{\"c\":\"\\\"]\"}]}",
    "7",
    "\"s\\\"]\"",
};

std::vector<std::string> ReadAll(const std::vector<std::string>& pieces, base::Status* end = nullptr) {
  std::vector<std::string> items;
  JsonListReader reader("transactions", 1024, [&](std::string_view text) -> base::Status {
    items.emplace_back(text);
    return {};
  });
  for (const std::string& piece : pieces) EXPECT_TRUE(reader.Feed(piece).has_value());
  base::Status finished = reader.Finish();
  if (end != nullptr) *end = finished;
  return items;
}

TEST(JsonListReader, ItemsAreTheSameWhereverTheReplyIsCut) {
  // cut runs from 0 through kReply.size(), so one of the two pieces is empty at each end; Feed
  // must accept an empty piece.
  for (size_t cut = 0; cut <= kReply.size(); ++cut) {
    base::Status end;
    EXPECT_EQ(ReadAll({kReply.substr(0, cut), kReply.substr(cut)}, &end), kItems) << cut;
    EXPECT_TRUE(end.has_value()) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : kReply) bytes.emplace_back(1, c);
  EXPECT_EQ(ReadAll(bytes), kItems);

  EXPECT_TRUE(ReadAll({"{\"size\":0,\"transactions\":[]}\n"}).empty());
  EXPECT_TRUE(ReadAll({"{\"size\":0,\"transactions\":null}"}).empty());
  // Member names match in any letter case, as the decoder matches them.
  EXPECT_EQ(ReadAll({"{\"Transactions\":[1, 2]}"}), (std::vector<std::string>{"1", "2"}));
}

TEST(JsonListReader, Failures) {
  base::Status end;
  // The list is never closed, so every Feed succeeds and only Finish reports the truncation.
  ReadAll({"{\"transactions\":[{\"a\":1}"}, &end);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "unexpected end of JSON input");
  ReadAll({"  "}, &end);
  EXPECT_FALSE(end.has_value());

  // An element past the bound, and an item the callback refuses, stop the reading for good.
  JsonListReader small("transactions", 4, [](std::string_view) -> base::Status { return {}; });
  // The bound counts the quotes: "\"ab\"" is 4 bytes and passes, while "\"abcd\"" is 6 and fails.
  EXPECT_TRUE(small.Feed("{\"transactions\":[\"ab\",").has_value());
  auto too_long = small.Feed("\"abcd\"]}");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "rpc: list item longer than 4 bytes");
  EXPECT_FALSE(small.Finish().has_value());

  int seen = 0;
  JsonListReader refusing("transactions", 64, [&](std::string_view) -> base::Status {
    ++seen;
    return base::Fail("bad item");
  });
  // The callback refuses the first element. The later Feed of nothing returns the same error, and
  // seen stays 1, so elements 2 and 3 are never passed on.
  EXPECT_EQ(refusing.Feed("{\"transactions\":[1,2,3]}").error().message(), "bad item");
  EXPECT_EQ(refusing.Feed("").error().message(), "bad item");
  EXPECT_EQ(seen, 1);
}

// Amount is nonce + 1 and fee is 10 * nonce, so an entry with nonce n shows up as {n, n + 1, 10n}
// in the expected triples.
std::string Pooled(const wallet::Wallet& from, uint64_t nonce) {
  core::Transaction tx;
  tx.from = from.Address();
  tx.to = "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y";
  tx.amount = 1 + nonce;
  tx.fee = 10 * nonce;
  tx.nonce = nonce;
  EXPECT_TRUE(tx.Sign(from).has_value());
  return core::ToJson(tx);
}

TEST(ClientTest, PooledTransactionsOfOneSender) {
  auto alice = wallet::FromPrivateKeyHex(std::string(63, '0') + "1");
  auto bob = wallet::FromPrivateKeyHex(std::string(63, '0') + "2");
  ASSERT_TRUE(alice && bob);
  const std::string body = "{\"size\":4,\"transactions\":[" + Pooled(*alice, 5) + "," + Pooled(*bob, 6) + "," +
                           Pooled(*alice, 9) + "," + Pooled(*alice, 6) + "]}\n";
  // Answers 401 unless the bearer token is "t", so the later client made without a token is
  // refused.
  FakeNode node([&](const Request& r) {
    if (r.Header("authorization") != "Bearer t") return Json(401, "{\"error\":\"unauthorized\"}\n");
    return Json(200, body);
  });
  auto pooled = NewWithToken(node.url(), "t").Pooled(alice->Address());
  ASSERT_TRUE(pooled.has_value()) << pooled.error().message();
  std::vector<std::array<uint64_t, 3>> got;
  for (const PooledTx& tx : *pooled) got.push_back({tx.nonce, tx.amount, tx.fee});
  // Bob's entry is dropped, and Alice's keep their reply order 5, 9, 6 rather than being sorted by
  // nonce.
  EXPECT_EQ(got, (std::vector<std::array<uint64_t, 3>>{{5, 6, 50}, {9, 10, 90}, {6, 7, 60}}));
  EXPECT_EQ(node.only().target, "/mempool");

  auto refused = New(node.url()).Pooled(alice->Address());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rpc: unauthorized");

  // A negative nonce makes the whole call fail with the decoder's error rather than yield an
  // entry.
  FakeNode odd([](const Request&) { return Json(200, "{\"transactions\":[{\"from\":\"W1\",\"nonce\":-1}]}"); });
  auto negative = New(odd.url()).Pooled("W1");
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().message().starts_with("json: cannot unmarshal number -1")) << negative.error().message();
}

}  // namespace
}  // namespace zelk::rpcclient
