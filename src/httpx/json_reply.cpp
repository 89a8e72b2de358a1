/*
 * Each helper sets the JSON content type and the status before any body bytes, so body trouble
 * found later can only shorten or drop the body.
 */
#include "httpx/json_reply.h"

namespace zelk::httpx {

void WriteJSON(ResponseWriter& w, int status, const base::JsonWriter& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status is already out, so a failed or unfinished writer leaves an empty body.
  if (value.failed() || !value.complete()) return;
  w.Write(value.str());
  w.Write("\n");
}

void WriteSharedJSON(ResponseWriter& w, SharedReplies& replies, const std::string& key,
                     size_t estimate, const std::function<void(base::JsonWriter&)>& fill) {
  // The lambda runs only when replies builds the body, and turns a failed or unfinished value into
  // an empty string.
  SharedReplies::Body body = replies.Get(key, estimate, [&] {
    base::JsonWriter j;
    fill(j);
    if (j.failed() || !j.complete()) return std::string();
    std::string text = j.Take();
    // The newline is stored with the text, so each shared reply ends as WriteJSON's do.
    text += '\n';
    return text;
  });
  WriteSharedBody(w, std::move(body));
}

void WriteSharedBody(ResponseWriter& w, SharedReplies::Body body) {
  // With no body, no status is sent; the response is abandoned.
  if (!body) return w.Abandon();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteShared(std::move(body));
}

void WriteStreamedJSON(ResponseWriter& w, std::shared_ptr<StreamedBody> body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteStreamed(std::move(body));
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  base::JsonWriter j;
  j.BeginObject().Key("error").String(message).EndObject();
  WriteJSON(w, status, j);
}

}  // namespace zelk::httpx
