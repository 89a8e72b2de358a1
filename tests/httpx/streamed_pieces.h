// Reads a streamed reply body piece by piece, as the server would, for tests that look at the
// pieces themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpx/streamed_body.h"

namespace zelk::httpx::testing {

struct TakenPiece {
  std::shared_ptr<const std::string> hold;
  std::string bytes;  // copied: a short piece's bytes last only until the next one
};

// Every piece of body up to its end; false in *ok when a piece failed first.
inline std::vector<TakenPiece> TakeAll(StreamedBody& body, bool* ok) {
  std::vector<TakenPiece> out;
  *ok = false;
  for (;;) {
    auto piece = body.Next();
    if (!piece) return out;
    if (piece->bytes.empty()) break;
    out.push_back({piece->hold, std::string(piece->bytes)});
  }
  *ok = true;
  return out;
}

}  // namespace zelk::httpx::testing
