#include "httpx/streamed_body.h"

#include <exception>
#include <string>

#include "base/logger.h"

namespace zelk::httpx {

bool WriteStreamed(StreamedBody& body, ReplyBudget& budget,
                   const std::function<bool(const char*, size_t)>& write) {
  uint64_t sent = 0;
  for (;;) {
    // Pieces are built on the connection's thread, after the handler's catch: a throw ends
    // this reply only.
    base::Result<StreamedBody::Piece> piece = base::Fail("unknown exception");
    try {
      piece = body.Next();
    } catch (const std::exception& e) {
      piece = base::Fail(e.what());
    } catch (...) {
    }
    if (!piece) {
      base::LogLine("", "http: streamed reply cut: " + piece.error().message());
      return false;
    }
    if (piece->bytes.empty()) return sent == body.size();
    // Past the announced length the framing would break: never send it.
    if (piece->bytes.size() > body.size() - sent) return false;
    const std::string* held = piece->hold && piece->hold->size() > ReplyBudget::kFreeReply
                                  ? piece->hold.get()
                                  : nullptr;
    if (held) budget.StartShared(held);
    bool ok = write(piece->bytes.data(), piece->bytes.size());
    if (held) budget.EndShared(held);
    if (!ok) return false;
    sent += piece->bytes.size();
  }
}

}  // namespace zelk::httpx
