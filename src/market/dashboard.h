// The one-page dashboard served at "/": a tickers table filled by a script from
// /api/v1/tickers once the page has loaded.
#pragma once

#include <string_view>

namespace zelk::market {

// The page, the same bytes every time.
std::string_view DashboardPage();

}  // namespace zelk::market
