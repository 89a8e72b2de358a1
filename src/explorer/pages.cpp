/*
 * Renders the explorer's HTML pages (overview, block, transaction, address, rich list and error)
 * from data the callers have already gathered. Each page builds one Html value, writes the shared
 * header with title, style sheet and navigation, and appends panels of key-value rows and tables.
 * It ends with footer(), which moves the built string out. Values from the chain go through text()
 * or link(), which escape them, while raw() carries only this file's fixed markup.
 */
#include "explorer/pages.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "explorer/format.h"

namespace zelk::explorer {

namespace {

// Page text is built by appending; each helper returns ready markup.
class Html {
 public:
  // Markup written as it is: only ever literal text of this file.
  Html& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Html& text(std::string_view s) {
    out_ += escapeText(s);
    return *this;
  }
  Html& num(uint64_t v) {
    out_ += std::to_string(v);
    return *this;
  }
  Html& num(int64_t v) {
    out_ += std::to_string(v);
    return *this;
  }
  // <a href="prefix + segment">text</a>, the segment percent-encoded.
  Html& link(std::string_view prefix, std::string_view segment, std::string_view label) {
    out_ += "<a href=\"";
    // The segment is percent-encoded first, so "/", "?" or "#" inside it cannot leave it. The
    // whole href is then escaped as an attribute, turning the "&" the segment keeps into "&amp;":
    // segment "a&b" gives href "/address/a&amp;b".
    out_ += escapeAttr(std::string(prefix) + escapePathSegment(segment));
    out_ += "\">";
    out_ += escapeText(label);
    out_ += "</a>";
    return *this;
  }
  Html& amount(uint64_t flux) { return text(zelkStr(flux) + " ZELK"); }
  Html& tag(std::string_view kind, std::string_view label) {
    // With an empty kind the span has only the "tag" class. Otherwise the kind, escaped, is added
    // as a second class: "mined" gives class="tag mined".
    raw(kind.empty() ? "<span class=\"tag\">" : "<span class=\"tag ");
    if (!kind.empty()) raw(escapeAttr(kind)).raw("\">");
    return text(label).raw("</span>");
  }
  // One key and value line of a panel; the value is markup built by the caller.
  Html& rowStart(std::string_view key, bool mono = false) {
    // The value span is left open: the caller appends the value's markup and must then call
    // rowEnd, which closes both spans.
    raw("<div class=\"row\"><span class=\"k\">").text(key).raw("</span>");
    return raw(mono ? "<span class=\"v mono\">" : "<span class=\"v\">");
  }
  Html& rowEnd() { return raw("</span></div>\n"); }

  Html& header(std::string_view title) {
    raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
    text(title);
    // The title is escaped as text; only the suffix after it is fixed.
    raw(" \u00b7 ZelkMint Explorer</title>\n<style>\n");
    raw(kStyleSheet);
    raw("</style>\n</head>\n<body>\n"
        "<header class=\"top\">\n"
        "<div class=\"logo\">Z</div>\n"
        "<div class=\"brand\">ZelkMint <small>EXPLORER</small></div>\n"
        "<nav><a href=\"/\">Overview</a><a href=\"/richlist\">Rich list</a>"
        "<a href=\"/api/stats\">API</a></nav>\n"
        "<form class=\"search\" action=\"/search\" method=\"get\">"
        "<input type=\"text\" name=\"q\" placeholder=\"Search block / tx / address\" "
        "autocomplete=\"off\"><button type=\"submit\">Search</button></form>\n"
        "</header>\n<main>\n");
    return *this;
  }
  std::string footer() {
    raw("</main>\n<footer>ZelkMint block explorer \u00b7 supply API at "
        "<a href=\"/api/supply\">/api/supply</a></footer>\n</body>\n</html>\n");
    // Moving the buffer out leaves this Html empty, so footer is the last call on it and each page
    // builds a fresh one.
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Both label and value are escaped, so preformatted strings such as the supply figures pass
// through text() as well.
void card(Html& h, std::string_view label, std::string_view value) {
  h.raw("<div class=\"card\"><div class=\"l\">").text(label).raw("</div><div class=\"v\">");
  h.text(value).raw("</div></div>\n");
}

// Tables sit in a box of their own that scrolls sideways, so a narrow screen cuts no column.
void tableHead(Html& h, std::initializer_list<std::string_view> columns) {
  h.raw("<div class=\"scroll\"><table>\n<thead><tr>");
  for (std::string_view c : columns) h.raw("<th>").text(c).raw("</th>");
  h.raw("</tr></thead>\n<tbody>\n");
}

void tableEnd(Html& h) { h.raw("</tbody>\n</table></div>\n"); }

}  // namespace

std::string overviewPage(const OverviewPage& p) {
  Html h;
  h.header("Overview");
  h.raw("<h1>Network overview</h1>\n<div class=\"cards\">\n");
  const Stats& s = p.stats;
  card(h, "Height", std::to_string(s.height));
  card(h, "Circulating supply", s.circulating_supply);
  card(h, "Total supply", s.total_supply);
  card(h, "Max supply", s.max_supply);
  card(h, "Transactions", std::to_string(s.total_transactions));
  card(h, "Peers", std::to_string(s.peers));
  card(h, "Mempool", std::to_string(s.mempool));
  // The supply figures arrive as strings, while the next reward is in flux and is formatted here
  // without the coin suffix.
  card(h, "Next reward", zelkStr(s.next_block_reward));
  h.raw("</div>\n<h2>Latest blocks</h2>\n");
  tableHead(h, {"Height", "Hash", "Time", "Txs", "Reward"});
  for (const blockRow& b : p.blocks) {
    std::string height = std::to_string(b.height);
    // The height serves as both link segment and label, so block pages are linked by height here
    // and by hash in the next cell.
    h.raw("<tr><td>").link("/block/", height, height).raw("</td>");
    h.raw("<td class=\"mono\">").link("/block/", b.hash, shortHash(b.hash)).raw("</td>");
    h.raw("<td class=\"muted\">").text(tsStr(b.time)).raw("</td>");
    h.raw("<td>").num(b.txs).raw("</td>");
    h.raw("<td>").amount(b.reward_flux).raw("</td></tr>\n");
  }
  tableEnd(h);
  return h.footer();
}

std::string blockPage(const BlockPage& p) {
  const core::Block& b = *p.block;
  const core::BlockHeader& hd = b.header;
  Html h;
  h.header("Block " + std::to_string(hd.height));
  h.raw("<h1>Block ").num(hd.height).raw("</h1>\n<div class=\"panel\">\n");
  h.rowStart("Hash", true).text(p.hash).rowEnd();
  // The previous hash is linked in full, as both segment and label.
  h.rowStart("Previous", true).link("/block/", hd.prev_hash, hd.prev_hash).rowEnd();
  h.rowStart("Merkle root", true).text(hd.merkle_root).rowEnd();
  h.rowStart("Time").text(tsStr(hd.timestamp)).rowEnd();
  h.rowStart("Confirmations").num(p.confirmations).rowEnd();
  // Bits are shown in lowercase hex with a 0x prefix.
  h.rowStart("Difficulty bits", true).text(fmt::format("0x{:x}", hd.bits)).rowEnd();
  h.rowStart("Nonce").num(hd.nonce).rowEnd();
  // The cast picks the unsigned overload of num.
  h.rowStart("Transactions").num(static_cast<uint64_t>(b.transactions.size())).rowEnd();
  h.raw("</div>\n<h2>Transactions</h2>\n");
  tableHead(h, {"Txid", "From", "To", "Amount"});
  for (const core::Transaction& tx : b.transactions) {
    std::string id = tx.ID();
    h.raw("<tr><td class=\"mono\">").link("/tx/", id, shortHash(id)).raw("</td>");
    h.raw("<td class=\"mono\">");
    // A coinbase has no sender to link, so a tag takes its place.
    if (tx.IsCoinbase()) {
      h.tag("mined", "coinbase");
    } else {
      h.link("/address/", tx.from, shortHash(tx.from));
    }
    h.raw("</td><td class=\"mono\">").link("/address/", tx.to, shortHash(tx.to)).raw("</td>");
    h.raw("<td>").amount(tx.amount).raw("</td></tr>\n");
  }
  tableEnd(h);
  return h.footer();
}

std::string txPage(const TxPage& p) {
  const core::Transaction& tx = *p.tx;
  Html h;
  h.header("Transaction");
  h.raw("<h1>Transaction</h1>\n<div class=\"panel\">\n");
  h.rowStart("Txid", true).text(p.ref.txid).rowEnd();
  std::string height = std::to_string(p.ref.height);
  h.rowStart("Block").link("/block/", height, height);
  h.text(" (").num(p.confirmations).text(" confirmations)").rowEnd();
  h.rowStart("Time").text(tsStr(p.ref.timestamp)).rowEnd();
  h.rowStart("From", true);
  if (tx.IsCoinbase()) {
    h.tag("mined", "coinbase (new coins)");
  } else {
    h.link("/address/", tx.from, tx.from);
  }
  h.rowEnd();
  h.rowStart("To", true).link("/address/", tx.to, tx.to).rowEnd();
  h.rowStart("Amount").amount(tx.amount).rowEnd();
  h.rowStart("Fee").amount(tx.fee).rowEnd();
  h.rowStart("Nonce").num(tx.nonce).rowEnd();
  h.raw("</div>\n");
  return h.footer();
}

std::string addressPage(const AddressPage& p) {
  Html h;
  h.header("Address");
  h.raw("<h1>Address</h1>\n<div class=\"panel\">\n");
  h.rowStart("Address", true).text(p.address).rowEnd();
  h.rowStart("Balance").raw("<b>").amount(p.balance_flux).raw("</b>").rowEnd();
  h.rowStart("Nonce (sent)").num(p.nonce).rowEnd();
  h.rowStart("Transactions").num(p.total).rowEnd();
  h.raw("</div>\n<h2>Recent transactions</h2>\n");
  // The unnamed column holds the direction tag.
  tableHead(h, {"Txid", "Block", "Time", "", "Counterparty", "Amount"});
  for (const addrTxRow& r : p.txs) {
    std::string height = std::to_string(r.height);
    h.raw("<tr><td class=\"mono\">").link("/tx/", r.txid, shortHash(r.txid)).raw("</td>");
    h.raw("<td>").link("/block/", height, height).raw("</td>");
    h.raw("<td class=\"muted\">").text(tsStr(r.time)).raw("</td>");
    // The direction is both the tag's class and its label, so its value chooses the tag's style.
    h.raw("<td>").tag(r.direction, r.direction).raw("</td>");
    h.raw("<td class=\"mono\">");
    // A coinbase counterparty is plain text, not a link to an address page.
    if (r.counterparty == "coinbase") {
      h.text("coinbase");
    } else {
      h.link("/address/", r.counterparty, shortHash(r.counterparty));
    }
    h.raw("</td><td>").amount(r.amount_flux).raw("</td></tr>\n");
  }
  tableEnd(h);
  return h.footer();
}

std::string richlistPage(const std::vector<richRow>& rows) {
  Html h;
  h.header("Rich list");
  h.raw("<h1>Rich list</h1>\n");
  tableHead(h, {"#", "Address", "Balance", "Share"});
  for (const richRow& r : rows) {
    h.raw("<tr><td>").num(r.rank).raw("</td>");
    h.raw("<td class=\"mono\">").link("/address/", r.address, shortHash(r.address));
    // A label gets a tag with an empty kind, so it carries only the "tag" class.
    if (!r.label.empty()) h.raw(" ").tag("", r.label);
    h.raw("</td><td>").amount(r.balance_flux).raw("</td>");
    // The share is formatted with precision 4 and a percent sign.
    h.raw("<td class=\"muted\">").text(base::FormatFloatF(r.pct, 4) + "%").raw("</td></tr>\n");
  }
  tableEnd(h);
  return h.footer();
}

std::string errorPage(std::string_view message) {
  Html h;
  h.header("Error");
  // The heading reads "Not found" whatever the message says.
  h.raw("<h1>Not found</h1>\n<div class=\"panel\">\n<p>").text(message).raw("</p>\n");
  h.raw("<p><a href=\"/\">\u2190 Back to overview</a></p>\n</div>\n");
  return h.footer();
}

}  // namespace zelk::explorer
