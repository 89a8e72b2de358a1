// The layout rules that keep every figure readable from a phone to a wide screen. No browser
// here: the rules are read from the style sheet and the markup of the page functions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/block.h"
#include "explorer/pages.h"

namespace zelk::explorer {
namespace {

// The declarations of the first top-level rule whose selector list is exactly `selector`.
std::string Rule(std::string_view selector) {
  const std::string_view css = kStyleSheet;
  for (size_t at = css.find(std::string(selector) + "{"); at != std::string_view::npos;
       at = css.find(std::string(selector) + "{", at + 1)) {
    if (at == 0 || css[at - 1] == '\n') {
      const size_t open = at + selector.size() + 1;
      return std::string(css.substr(open, css.find('}', open) - open));
    }
  }
  return "";
}

size_t Count(std::string_view body, std::string_view part) {
  size_t n = 0;
  for (size_t at = body.find(part); at != std::string_view::npos; at = body.find(part, at + 1)) {
    ++n;
  }
  return n;
}

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (part)

TEST(ExplorerStyleTest, CardValuesStayOnOneLine) {
  // A figure such as 229999999.76900000 is read whole: it never breaks, its card is wide
  // enough for it at 20 px, and only a card narrower than that (a screen under ~310 px)
  // scales the figure down with the card's width.
  const std::string value = Rule(".card .v");
  EXPECT_HAS(value, "white-space:nowrap");
  EXPECT_EQ(value.find("overflow-wrap"), std::string::npos) << value;
  EXPECT_HAS(value, "font-size:20px;font-size:min(20px,8cqi)");
  EXPECT_HAS(value, "font-weight:700");
  const std::string card = Rule(".card");
  EXPECT_HAS(card, "min-width:0");
  EXPECT_HAS(card, "container-type:inline-size");
  EXPECT_HAS(Rule(".cards"), "minmax(min(100%,280px),1fr)");
}

TEST(ExplorerStyleTest, TopBarFitsANarrowScreen) {
  EXPECT_HAS(Rule("header.top"), "flex-wrap:wrap");
  EXPECT_HAS(Rule(".logo"), "flex:none");
  EXPECT_HAS(Rule("form.search"), "max-width:100%");
  const std::string input = Rule("form.search input");
  EXPECT_HAS(input, "width:320px");  // wide screens keep the full field
  EXPECT_HAS(input, "min-width:0");  // a narrow one may shrink it
  const std::string_view css = kStyleSheet;
  const size_t media = css.find("@media (max-width:640px){");
  ASSERT_NE(media, std::string_view::npos);
  EXPECT_NE(css.find("form.search{flex:1 1 100%;margin-left:0}", media), std::string_view::npos);
}

TEST(ExplorerStyleTest, EveryTableScrollsSidewaysInItsOwnBox) {
  EXPECT_HAS(Rule(".scroll"), "overflow-x:auto");
  EXPECT_HAS(Rule("th,td"), "white-space:nowrap");

  OverviewPage overview;
  overview.blocks.push_back(blockRow{7, std::string(64, 'a'), 1'700'000'000, 1, 5'000'000'000});
  core::Block block;
  AddressPage address;
  address.address = "W";
  address.txs.push_back(addrTxRow{std::string(64, 'b'), 7, 1'700'000'000, "in", "W", 1});
  const std::vector<std::string> pages = {
      overviewPage(overview),
      blockPage(BlockPage{&block, std::string(64, 'c'), 1}),
      addressPage(address),
      richlistPage({richRow{1, "W", 1, 100, "Treasury"}}),
  };
  for (const std::string& page : pages) {
    EXPECT_EQ(Count(page, "<table"), 1u) << page;
    EXPECT_EQ(Count(page, "<div class=\"scroll\"><table>"), 1u) << page;
    EXPECT_EQ(Count(page, "</table></div>"), 1u) << page;
  }
}

}  // namespace
}  // namespace zelk::explorer
