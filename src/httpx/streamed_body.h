// A reply too large to build whole: its exact length is known beforehand and its bytes come in
// pieces, each written as the client takes it. A piece is either a few bytes of the source's
// own or a view into a shared body (a block's JSON, or a run of its transactions) that counts
// once in the reply budget however many connections write it, so a list of large items costs
// no more than its items.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "httpx/reply_budget.h"

namespace zelk::httpx {

class StreamedBody {
 public:
  struct Piece {
    std::shared_ptr<const std::string> hold;  // what bytes points into, or null for short text
    std::string_view bytes;                   // empty: the body is done
  };

  virtual ~StreamedBody() = default;
  // The exact length of the body: the reply's Content-Length.
  virtual uint64_t size() const = 0;
  // The next piece, built only now. An error ends the connection: the length is out already.
  virtual base::Result<Piece> Next() = 0;
};

// Writes every piece through write, each held piece charged to the budget while it is
// written. False when a piece failed, a write failed, or the pieces did not add up to size().
bool WriteStreamed(StreamedBody& body, ReplyBudget& budget,
                   const std::function<bool(const char*, size_t)>& write);

}  // namespace zelk::httpx
