// JSON replies: "application/json", one compact value and a newline.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "httpx/response.h"
#include "httpx/shared_replies.h"

namespace zelk::httpx {

// Sends the status and the writer's value. A failed or unfinished writer sends the status with
// an empty body: the status is out before the value would have been encoded.
void WriteJSON(ResponseWriter& w, int status, const base::JsonWriter& value);
// 200 and the value fill writes, as WriteJSON sends it, built once for every request of the
// key that replies still holds. The build is charged `estimate` bytes (what is stored tells
// its size) before it starts; with no room for it in time the connection is closed unanswered.
void WriteSharedJSON(ResponseWriter& w, SharedReplies& replies, const std::string& key,
                     size_t estimate, const std::function<void(base::JsonWriter&)>& fill);
inline void WriteSharedJSON(ResponseWriter& w, SharedReplies& replies, const std::string& key,
                            const std::function<void(base::JsonWriter&)>& fill) {
  WriteSharedJSON(w, replies, key, 0, fill);
}
// 200 and a JSON body built and shared beforehand; without one (no room to build it) the
// connection is closed unanswered.
void WriteSharedBody(ResponseWriter& w, SharedReplies::Body body);
// 200 and a JSON body written in pieces as the client takes them.
void WriteStreamedJSON(ResponseWriter& w, std::shared_ptr<StreamedBody> body);
// {"error":message} with the status.
void WriteError(ResponseWriter& w, int status, std::string_view message);

}  // namespace zelk::httpx
