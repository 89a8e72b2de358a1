// The HTML pages over a real chain and a real server: titles, figures, links, escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/genesis.h"
#include "explorer/explorer_fixture.h"
#include "explorer/format.h"

namespace zelk::explorer {
namespace {

using core::testing::NextBlock;
using core::testing::SignedTransfer;
using testing::DeployNaming;
using testing::ExplorerFixture;
using testing::Reply;
using testing::TestWallet;

// Every HTML reply carries this content type, including 400 and 404 pages.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// This markup would open a script if emitted unescaped. The hostile-text test places it where the
// chain accepts any text.
constexpr std::string_view kEvil = "\"><script>alert(1)</script>";

size_t Count(const std::string& body, std::string_view part) {
  size_t n = 0;
  // Each search restarts one byte past the last match, so overlapping occurrences are counted too.
  for (size_t at = body.find(part); at != std::string::npos; at = body.find(part, at + 1)) ++n;
  return n;
}

// The sought fragment is streamed so that a failed check names what was missing.
#define EXPECT_HAS(body, part) EXPECT_NE((body).find(part), std::string::npos) << (part)
#define EXPECT_LACKS(body, part) EXPECT_EQ((body).find(part), std::string::npos) << (part)

// Builds the exact markup of an overview figure, so a match pins the label and its value together
// rather than finding each somewhere on the page.
std::string Card(std::string_view label, std::string_view value) {
  return "<div class=\"l\">" + std::string(label) + "</div><div class=\"v\">" +
         std::string(value) + "</div>";
}
// Opening markup of a key row on detail pages. Callers append the value span, so the key and its
// value must sit side by side.
std::string Row(std::string_view key) {
  return "<div class=\"row\"><span class=\"k\">" + std::string(key) + "</span>";
}

class ExplorerPagesTest : public ExplorerFixture {
 protected:
  // Checks both status and content type on every fetch. Error cases pass their expected status in
  // place of the default 200.
  Reply Page(const std::string& path, int status = 200) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), kHtml) << path;
    return r;
  }
};

TEST_F(ExplorerPagesTest, TitlesFrameAndErrors) {
  core::Block b1 = Extend(TestWallet(0).Address());
  Serve();
  // A path id of "a%2Fb" decodes to "a/b" and matches nothing. A block hash asked for as a
  // transaction fails too. Invalid addresses answer 400 and the rest 404, yet every error page
  // uses the "Not found" heading.
  struct Case {
    std::string path;
    int status;
    std::string title;
    std::string message;  // error pages only
  } cases[] = {
      {"/", 200, "Overview", ""},
      {"/block/0", 200, "Block 0", ""},
      {"/block/" + b1.Hash(), 200, "Block 1", ""},
      {"/tx/" + b1.transactions[0].ID(), 200, "Transaction", ""},
      {"/address/" + TestWallet(0).Address(), 200, "Address", ""},
      {"/richlist", 200, "Rich list", ""},
      {"/block/2", 404, "Error", "Block not found"},
      {"/block/a%2Fb", 404, "Error", "Block not found"},
      {"/block/" + std::string(64, 'f'), 404, "Error", "Block not found"},
      {"/tx/nope", 404, "Error", "Transaction not found"},
      {"/tx/" + b1.Hash(), 404, "Error", "Transaction not found"},
      {"/address/nope", 400, "Error", "Invalid address"},
      {"/address/a%2Fb", 400, "Error", "Invalid address"},
      {"/search?q=zz", 404, "Error", "No block, transaction, or address matches zz"},
  };
  // Every page, errors included, shares one frame: the doctype, a title with the site suffix,
  // exactly one inline style block, no script, the viewport meta tag, the search form, the
  // rich-list link and the footer.
  for (const Case& c : cases) {
    Reply r = Page(c.path, c.status);
    const std::string& body = r.body;
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << c.path;
    EXPECT_HAS(body, "<title>" + c.title + " \u00b7 ZelkMint Explorer</title>");
    EXPECT_EQ(Count(body, "<style>"), 1u) << c.path;
    EXPECT_LACKS(body, "<script");
    EXPECT_HAS(body, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    EXPECT_HAS(body, "<form class=\"search\" action=\"/search\" method=\"get\">");
    EXPECT_HAS(body, "name=\"q\" placeholder=\"Search block / tx / address\" autocomplete=\"off\"");
    EXPECT_HAS(body, "<a href=\"/richlist\">Rich list</a>");
    EXPECT_HAS(body, "ZelkMint block explorer \u00b7 supply API at "
                     "<a href=\"/api/supply\">/api/supply</a>");
    EXPECT_TRUE(body.ends_with("</html>\n")) << c.path;
    if (!c.message.empty()) {
      EXPECT_HAS(body, "<h1>Not found</h1>");
      EXPECT_HAS(body, "<p>" + c.message + "</p>");
      EXPECT_HAS(body, "<a href=\"/\">\u2190 Back to overview</a>");
    }
  }
  // HEAD on the overview keeps GET's status and content type.
  Reply head = Get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), kHtml);
}

TEST_F(ExplorerPagesTest, Overview) {
  core::Block genesis = core::GenesisBlock();
  core::Block b1 = Extend(TestWallet(0).Address());
  core::Block b2 = Extend(TestWallet(1).Address());
  Serve();
  std::string body = Page("/").body;
  EXPECT_HAS(body, "<h1>Network overview</h1>");
  EXPECT_HAS(body, Card("Height", "2"));
  // Two rewards of 50 circulate. The total adds the 20,000,000 premine: 20,000,000 + 100 =
  // 20000100.
  EXPECT_HAS(body, Card("Circulating supply", "100.00000000"));
  EXPECT_HAS(body, Card("Total supply", "20000100.00000000"));
  EXPECT_HAS(body, Card("Max supply", "229999999.76900000"));
  // 4 genesis transactions plus two coinbases.
  EXPECT_HAS(body, Card("Transactions", "6"));
  EXPECT_HAS(body, Card("Peers", "3"));
  EXPECT_HAS(body, Card("Mempool", "2"));
  EXPECT_HAS(body, Card("Next reward", "50.00000000"));
  EXPECT_HAS(body, "<th>Height</th><th>Hash</th><th>Time</th><th>Txs</th><th>Reward</th>");
  // Every block down to the genesis, newest first.
  EXPECT_EQ(Count(body, "<tr><td><a href=\"/block/"), 3u);
  // The expected row is built with shortHash and tsStr themselves, so the page must format the
  // hash and time the same way. b2 holds one transaction and a reward of 50.
  size_t row2 = body.find("<tr><td><a href=\"/block/2\">2</a></td><td class=\"mono\"><a href=\"/block/" +
                          b2.Hash() + "\">" + shortHash(b2.Hash()) + "</a></td><td class=\"muted\">" +
                          tsStr(b2.header.timestamp) +
                          "</td><td>1</td><td>50.00000000 ZELK</td></tr>");
  size_t row0 = body.find("<tr><td><a href=\"/block/0\">0</a></td><td class=\"mono\"><a href=\"/block/" +
                          genesis.Hash() + "\">");
  EXPECT_NE(row2, std::string::npos);
  EXPECT_NE(row0, std::string::npos);
  // Newest first: block 2's row comes before the genesis row.
  EXPECT_LT(row2, row0);
  // The genesis row's time is 1,700,000,000 seconds, the instant in the tsStr test, and the row
  // lists 4 transactions.
  EXPECT_HAS(body, "<td class=\"muted\">2023-11-14 22:13:20 UTC</td><td>4</td>");
}

TEST_F(ExplorerPagesTest, GenesisBlockPage) {
  Serve();
  core::Block genesis = core::GenesisBlock();
  std::string body = Page("/block/0").body;
  EXPECT_HAS(body, "<h1>Block 0</h1>");
  std::string zeros(64, '0');
  // At height 0 the previous hash is 64 zeros, linked like any other hash.
  EXPECT_HAS(body, Row("Hash") + "<span class=\"v mono\">" + genesis.Hash() + "</span>");
  EXPECT_HAS(body, Row("Previous") + "<span class=\"v mono\"><a href=\"/block/" + zeros + "\">" +
                       zeros + "</a></span>");
  EXPECT_HAS(body, Row("Merkle root") + "<span class=\"v mono\">" + genesis.header.merkle_root);
  EXPECT_HAS(body, Row("Time") + "<span class=\"v\">2023-11-14 22:13:20 UTC</span>");
  // Genesis is also the tip here, so it counts 1 confirmation.
  EXPECT_HAS(body, Row("Confirmations") + "<span class=\"v\">1</span>");
  EXPECT_HAS(body, Row("Difficulty bits") + "<span class=\"v mono\">0x1f00ffff</span>");
  EXPECT_HAS(body, Row("Nonce") + "<span class=\"v\">0</span>");
  EXPECT_HAS(body, Row("Transactions") + "<span class=\"v\">4</span>");
  EXPECT_HAS(body, "<th>Txid</th><th>From</th><th>To</th><th>Amount</th>");
  // All four genesis transactions carry the coinbase tag.
  EXPECT_EQ(Count(body, "<span class=\"tag mined\">coinbase</span>"), 4u);
  // The message recipient: shortened, percent-encoded in the link, refused as an address.
  const std::string link =
      "/address/ZelkMint%20genesis:%20fast%2C%20fair%2C%20mineable%20by%20everyone.";
  // The recipient "ZelkMint genesis: fast, fair, mineable by everyone." keeps its first 10
  // characters, "ZelkMint g", and its last 8, "veryone.". The link carries the whole text
  // percent-encoded.
  EXPECT_HAS(body, "<a href=\"" + link + "\">ZelkMint g\u2026veryone.</a>");
  EXPECT_HAS(body, "<td>10000000.00000000 ZELK</td>");
  EXPECT_HAS(body, "<a href=\"/tx/" + genesis.transactions[1].ID() + "\">" +
                       shortHash(genesis.transactions[1].ID()) + "</a>");
  // Following that link is answered with 400, because the text is not a valid address.
  EXPECT_HAS(Page(link, 400).body, "<p>Invalid address</p>");
  // The previous-hash link reads as height 0 and shows the genesis block again.
  EXPECT_HAS(Page("/block/" + zeros).body, "<h1>Block 0</h1>");
}

TEST_F(ExplorerPagesTest, TransactionAndAddressPages) {
  auto w0 = TestWallet(0), w1 = TestWallet(1);
  core::Block b1 = Extend(w0.Address());
  // The payment is 1000 flux with a fee of 5 at nonce 0. The two naming deploys take nonces 1 and
  // 2, and the second names an empty recipient.
  core::Transaction pay = SignedTransfer(w0, w1.Address(), 1000, 5, 0);
  core::Transaction self = DeployNaming(w0, "self", w0.Address(), 1);
  core::Transaction nobody = DeployNaming(w0, "nobody", "", 2);
  // b2 holds its coinbase at index 0, then pay, self and nobody at indexes 1 to 3.
  core::Block b2 = Extend(w1.Address(), {.txs = {pay, self, nobody}});
  Serve();

  std::string tx = Page("/tx/" + pay.ID()).body;
  EXPECT_HAS(tx, "<h1>Transaction</h1>");
  EXPECT_HAS(tx, Row("Txid") + "<span class=\"v mono\">" + pay.ID() + "</span>");
  // Block 2 is the tip, so it counts 1 confirmation. The page says "confirmations" even for one.
  EXPECT_HAS(tx, Row("Block") + "<span class=\"v\"><a href=\"/block/2\">2</a> (1 confirmations)");
  EXPECT_HAS(tx, Row("Time") + "<span class=\"v\">" + tsStr(b2.header.timestamp) + "</span>");
  EXPECT_HAS(tx, Row("From") + "<span class=\"v mono\"><a href=\"/address/" + w0.Address() +
                     "\">" + w0.Address() + "</a>");
  EXPECT_HAS(tx, Row("To") + "<span class=\"v mono\"><a href=\"/address/" + w1.Address() + "\">" +
                     w1.Address() + "</a>");
  // 1000 flux shows as 0.00001000, and the fee of 5 shows as 0.00000005.
  EXPECT_HAS(tx, Row("Amount") + "<span class=\"v\">0.00001000 ZELK</span>");
  EXPECT_HAS(tx, Row("Fee") + "<span class=\"v\">0.00000005 ZELK</span>");
  EXPECT_HAS(tx, Row("Nonce") + "<span class=\"v\">0</span>");

  std::string mined = Page("/tx/" + b1.transactions[0].ID()).body;
  EXPECT_HAS(mined, "<span class=\"tag mined\">coinbase (new coins)</span>");
  // b1 is at height 1 under tip 2, so it has 2 confirmations.
  EXPECT_HAS(mined, "(2 confirmations)");
  // An empty recipient renders as an empty link to "/address/" with no text.
  EXPECT_HAS(Page("/tx/" + nobody.ID()).body,
             Row("To") + "<span class=\"v mono\"><a href=\"/address/\"></a>");

  std::string a0 = Page("/address/" + w0.Address()).body;
  EXPECT_HAS(a0, Row("Address") + "<span class=\"v mono\">" + w0.Address() + "</span>");
  // 5,000,000,000 mined − 1,000 sent − 5 fee = 4,999,998,995 flux. The two deploys leave the
  // balance unchanged.
  EXPECT_HAS(a0, Row("Balance") + "<span class=\"v\"><b>49.99998995 ZELK</b></span>");
  // Three transactions were sent, with nonces 0, 1 and 2.
  EXPECT_HAS(a0, Row("Nonce (sent)") + "<span class=\"v\">3</span>");
  // The coinbase, the payment and both deploys.
  EXPECT_HAS(a0, Row("Transactions") + "<span class=\"v\">4</span>");
  EXPECT_HAS(a0, "<th>Txid</th><th>Block</th><th>Time</th><th></th><th>Counterparty</th>"
                 "<th>Amount</th>");
  // Counterparty cells show shortened addresses.
  auto link = [](const std::string& addr) {
    return "<a href=\"/address/" + addr + "\">" + shortHash(addr) + "</a>";
  };
  // Each fragment runs from the direction tag through the counterparty to the amount, so one match
  // checks all three. The empty-recipient deploy is "out" for 0, the self-naming deploy is "self",
  // the payment is "out", and the coinbase is "mined" with "coinbase" as counterparty.
  size_t r_nobody = a0.find("<span class=\"tag out\">out</span></td><td class=\"mono\">"
                            "<a href=\"/address/\"></a></td><td>0.00000000 ZELK</td>");
  size_t r_self = a0.find("<span class=\"tag self\">self</span></td><td class=\"mono\">" +
                          link(w0.Address()) + "</td>");
  size_t r_out = a0.find("<span class=\"tag out\">out</span></td><td class=\"mono\">" +
                         link(w1.Address()) + "</td><td>0.00001000 ZELK</td>");
  size_t r_mined = a0.find("<span class=\"tag mined\">mined</span></td><td class=\"mono\">"
                           "coinbase</td><td>50.00000000 ZELK</td>");
  EXPECT_NE(r_nobody, std::string::npos);
  EXPECT_NE(r_self, std::string::npos);
  EXPECT_NE(r_out, std::string::npos);
  EXPECT_NE(r_mined, std::string::npos);
  // Newest first: b2's entries in descending index (3, 2, 1), then b1's coinbase.
  EXPECT_TRUE(r_nobody < r_self && r_self < r_out && r_out < r_mined);
  // The payment's row links its txid and block and shows the block time.
  EXPECT_HAS(a0, "<tr><td class=\"mono\"><a href=\"/tx/" + pay.ID() + "\">" + shortHash(pay.ID()) +
                     "</a></td><td><a href=\"/block/2\">2</a></td><td class=\"muted\">" +
                     tsStr(b2.header.timestamp) + "</td>");

  std::string a1 = Page("/address/" + w1.Address()).body;
  // The incoming payment and w1's own coinbase in b2.
  EXPECT_HAS(a1, Row("Transactions") + "<span class=\"v\">2</span>");
  EXPECT_HAS(a1, "<span class=\"tag in\">in</span></td><td class=\"mono\">" + link(w0.Address()));
  EXPECT_HAS(a1, "<span class=\"tag mined\">mined</span>");

  // An address never seen: zero figures and an empty table.
  std::string fresh = Page("/address/" + TestWallet(9).Address()).body;
  // An address with no history still gets a page, showing zero figures.
  EXPECT_HAS(fresh, Row("Balance") + "<span class=\"v\"><b>0.00000000 ZELK</b></span>");
  // The table header uses th cells, so any "<tr><td" would be a data row.
  EXPECT_EQ(Count(fresh, "<tr><td"), 0u);
}

TEST_F(ExplorerPagesTest, LongChainListsAreCapped) {
  auto w0 = TestWallet(0), w1 = TestWallet(1);
  Extend(w0.Address());
  std::vector<core::Transaction> pays;
  // 60 one-flux payments with nonces 0 to 59 all go into block 2. The 14 empty blocks that follow
  // bring the height to 16.
  for (uint64_t n = 0; n < 60; ++n) pays.push_back(SignedTransfer(w0, w1.Address(), 1, 0, n));
  Extend(TestWallet(2).Address(), {.txs = pays});
  for (int i = 0; i < 14; ++i) Extend(TestWallet(2).Address());
  Serve();

  std::string overview = Page("/").body;
  // Only 15 blocks are listed, heights 16 down to 2.
  EXPECT_EQ(Count(overview, "<tr><td><a href=\"/block/"), 15u);
  EXPECT_HAS(overview, "<a href=\"/block/16\">16</a>");
  EXPECT_HAS(overview, "<a href=\"/block/2\">2</a>");
  // The closing quote and '>' make this match block 1 only, not 16 or any other height starting
  // with 1.
  EXPECT_LACKS(overview, "<a href=\"/block/1\">1</a>");

  std::string a1 = Page("/address/" + w1.Address()).body;
  EXPECT_HAS(a1, Row("Transactions") + "<span class=\"v\">60</span>");
  // Only 50 of the 60 show as rows, while the count above still says 60.
  EXPECT_EQ(Count(a1, "<span class=\"tag in\">in</span>"), 50u);
  // Newest first: the last payment of the block leads, the tenth is the last shown.
  EXPECT_HAS(a1, "<a href=\"/tx/" + pays[59].ID() + "\">");
  EXPECT_HAS(a1, "<a href=\"/tx/" + pays[10].ID() + "\">");
  EXPECT_LACKS(a1, "<a href=\"/tx/" + pays[9].ID() + "\">");
  // Within one block, later payments come first.
  EXPECT_LT(a1.find(pays[59].ID()), a1.find(pays[58].ID()));
}

TEST_F(ExplorerPagesTest, RichListPage) {
  Serve();
  std::string body = Page("/richlist").body;
  EXPECT_HAS(body, "<h1>Rich list</h1>");
  EXPECT_HAS(body, "<th>#</th><th>Address</th><th>Balance</th><th>Share</th>");
  const auto& g = core::GenesisAllocations;
  // Treasury Reserve holds 10,000,000 of the 20,000,000 genesis coins: 50.0000%, with four
  // decimals. Its label follows the link as a tag.
  EXPECT_HAS(body, "<tr><td>1</td><td class=\"mono\"><a href=\"/address/" +
                       std::string(g[0].address) + "\">" + shortHash(g[0].address) +
                       "</a> <span class=\"tag\">Treasury Reserve</span></td>"
                       "<td>10000000.00000000 ZELK</td><td class=\"muted\">50.0000%</td></tr>");
  // The other two holders show 25.0000% each.
  EXPECT_EQ(Count(body, "<td class=\"muted\">25.0000%</td>"), 2u);
  // Labels are escaped like any other text.
  EXPECT_HAS(body, "<span class=\"tag\">Ecosystem &amp; Community</span>");
  // Only the three genesis holders appear. The header row uses th, so it is not counted.
  EXPECT_EQ(Count(body, "<tr><td>"), 3u);
}

TEST_F(ExplorerPagesTest, HostileChainTextIsInert) {
  auto w0 = TestWallet(0);
  const std::string evil(kEvil);
  // A coinbase of no coins may name anything; so may a contract operation.
  core::Block b1 = Extend("", {.coinbase_amount = 0});
  core::Block bad = NextBlock(b1, evil, {.coinbase_amount = 0});
  // The dereference needs AddBlock to succeed. The test stops if the hostile block does not become
  // the tip.
  ASSERT_TRUE(chain_->AddBlock(bad)->became_tip);
  core::Transaction op = DeployNaming(w0, "evil", evil, 0);
  Extend(w0.Address(), {.txs = {op}});
  Serve();

  const std::string escaped = "&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;";
  // shortHash cuts the raw 27-character text first, keeping "\"><script>" and "/script>". Escaping
  // comes after, so no entity is split by the ellipsis.
  const std::string short_escaped = "&#34;&gt;&lt;script&gt;\u2026/script&gt;";
  // The path form of the same text percent-encodes the quote, the angle brackets, the parentheses
  // and the slash.
  const std::string href = "/address/%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E";

  std::string block = Page("/block/2").body;
  EXPECT_HAS(block, "<a href=\"" + href + "\">" + short_escaped + "</a>");
  std::string tx = Page("/tx/" + bad.transactions[0].ID()).body;
  EXPECT_HAS(tx, Row("To") + "<span class=\"v mono\"><a href=\"" + href + "\">" + escaped + "</a>");
  std::string optx = Page("/tx/" + op.ID()).body;
  EXPECT_HAS(optx, "<a href=\"" + href + "\">" + escaped + "</a>");
  std::string sender = Page("/address/" + w0.Address()).body;
  EXPECT_HAS(sender, "<a href=\"" + href + "\">" + short_escaped + "</a>");
  // The encoded path decodes back to the hostile text, which is refused as an address.
  std::string refused = Page(href, 400).body;
  // The search page echoes the decoded query, escaped.
  std::string search = Page("/search?q=%22%3E%3Cscript%3Ealert(1)%3C/script%3E", 404).body;
  EXPECT_HAS(search, "<p>No block, transaction, or address matches " + escaped + "</p>");
  // No page may carry an opening script tag or the closing sequence.
  for (const std::string* body : {&block, &tx, &optx, &sender, &refused, &search}) {
    EXPECT_LACKS(*body, "<script");
    EXPECT_LACKS(*body, "alert(1)</script>");
  }
}

TEST_F(ExplorerPagesTest, PagesFollowBranchSwitches) {
  auto w0 = TestWallet(0), w1 = TestWallet(1);
  // Serving starts before the chain grows, so pages must reflect blocks added afterwards.
  Serve();
  core::Block a1 = Extend(w0.Address());
  core::Block a2 = Extend(w0.Address());
  EXPECT_HAS(Page("/tx/" + a2.transactions[0].ID()).body, "(1 confirmations)");
  // Replies kept for reuse must not outlive the switch.
  const std::string a1_coinbase = "/api/tx/" + a1.transactions[0].ID();
  // a1's coinbase has 2 confirmations before the switch. The repeated request after the switch
  // must not get this reply back.
  EXPECT_HAS(Get(a1_coinbase).body, "\"confirmations\":2,");
  // The block list runs newest first and ends with a newline.
  EXPECT_EQ(Get("/api/blocks").body, "[" + core::ToJson(a2) + "," + core::ToJson(a1) + "," +
                                         core::ToJson(core::GenesisBlock()) + "]\n");
  core::Block b2 = NextBlock(a1, w1.Address(), {.spacing = 31});
  core::Block b3 = NextBlock(b2, w1.Address());
  // b2 alone does not take the tip; b3 does.
  ASSERT_FALSE(chain_->AddBlock(b2)->became_tip);
  ASSERT_TRUE(chain_->AddBlock(b3)->became_tip);

  // The block that left the best chain is still reachable by hash, with no confirmations.
  EXPECT_HAS(Page("/block/" + a2.Hash()).body, Row("Confirmations") + "<span class=\"v\">0</span>");
  // b2 is now at height 2 under tip b3 at height 3, so it has 2 confirmations.
  EXPECT_HAS(Page("/block/" + b2.Hash()).body, Row("Confirmations") + "<span class=\"v\">2</span>");
  // a2's coinbase has left the index.
  EXPECT_HAS(Page("/tx/" + a2.transactions[0].ID(), 404).body, "<p>Transaction not found</p>");
  EXPECT_HAS(Page("/tx/" + b2.transactions[0].ID()).body, "(2 confirmations)");
  // The same request now reports 3, since the tip rose to height 3.
  EXPECT_HAS(Get(a1_coinbase).body, "\"confirmations\":3,");
  std::string a0 = Page("/address/" + w0.Address()).body;
  // w0 keeps only a1's coinbase.
  EXPECT_HAS(a0, Row("Transactions") + "<span class=\"v\">1</span>");
  std::string overview = Page("/").body;
  EXPECT_HAS(overview, b3.Hash());
  EXPECT_HAS(overview, b2.Hash());
  EXPECT_LACKS(overview, a2.Hash());
  // 4 genesis transactions, plus a1, b2 and b3.
  EXPECT_HAS(overview, Card("Transactions", "7"));
  EXPECT_EQ(Get("/api/blocks").body, "[" + core::ToJson(b3) + "," + core::ToJson(b2) + "," +
                                         core::ToJson(a1) + "," +
                                         core::ToJson(core::GenesisBlock()) + "]\n");
}

}  // namespace
}  // namespace zelk::explorer
