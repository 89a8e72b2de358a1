#include "httpx/streamed_body.h"

namespace zelk::httpx {

bool WriteStreamed(StreamedBody& body, ReplyBudget& budget,
                   const std::function<bool(const char*, size_t)>& write) {
  uint64_t sent = 0;
  for (;;) {
    auto piece = body.Next();
    if (!piece) return false;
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
