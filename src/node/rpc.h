// The node's HTTP JSON RPC: its reply records, body limits and the reply and body helpers that
// every route shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_in.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "httpx/request.h"
#include "httpx/response.h"

namespace zelk::node {

inline constexpr std::string_view kCoinName = "ZelkMint";
inline constexpr std::string_view kTicker = "ZELK";
inline constexpr uint64_t kFluxPerCoin = 100'000'000;

// Body limits: transactions, and whole blocks for "/submitwork".
inline constexpr uint64_t kMaxBodyBytes = 1'048'576;
inline constexpr uint64_t kMaxBlockBodyBytes = 16'777'216;

// The reply of "/status".
struct StatusResponse {
  std::string Coin;
  std::string Ticker;
  uint64_t Height = 0;
  std::string TipHash;
  uint32_t Difficulty = 0;  // the bits the next block must carry
  int64_t Peers = 0;
  int64_t MempoolSize = 0;
  uint64_t NextReward = 0;  // flux, fees not included
  bool Mining = false;
  uint64_t Hashes = 0;
  std::string MinerAddr;  // left out when empty
};

void WriteJson(base::JsonWriter& w, const StatusResponse& s);

// "application/json", the status, then the value compactly and a newline.
void writeJSON(httpx::ResponseWriter& w, int status, const base::JsonWriter& value);
// {"error":message} with the status.
void writeErr(httpx::ResponseWriter& w, int status, std::string_view message);

// A request body and where its first JSON value lies in it, checked for syntax.
struct JSONBody {
  std::string text;
  size_t at = 0;
  size_t len = 0;

  std::string_view value() const { return std::string_view(text).substr(at, len); }
};

// The first JSON value of the request's body; what follows it is ignored. Under a body limit
// a first value that ends within the limit is taken whatever follows, and one that would need
// more fails with "http: request body too large". An empty body fails with "EOF".
base::Result<JSONBody> readJSONBody(httpx::Request& r);

// The body's first value read into a record by read(base::JsonIn&) -> base::Result<T>.
template <class Read>
auto decodeBody(httpx::Request& r, Read read) -> decltype(read(std::declval<base::JsonIn&>())) {
  auto body = readJSONBody(r);
  if (!body) return std::unexpected(body.error());
  base::JsonIn in(body->value());
  return read(in);
}

// A "height" query value: leading blanks, then decimal digits up to the first other
// character. None when there is no digit (a sign included) or the value passes 2^64 - 1.
std::optional<uint64_t> parseHeight(std::string_view text);

}  // namespace zelk::node
