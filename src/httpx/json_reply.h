// JSON replies: "application/json", one compact value and a newline.
#pragma once

#include <string_view>

#include "base/json_writer.h"
#include "httpx/response.h"

namespace zelk::httpx {

// Sends the status and the writer's value. A failed or unfinished writer sends the status with
// an empty body: the status is out before the value would have been encoded.
void WriteJSON(ResponseWriter& w, int status, const base::JsonWriter& value);
// {"error":message} with the status.
void WriteError(ResponseWriter& w, int status, std::string_view message);

}  // namespace zelk::httpx
