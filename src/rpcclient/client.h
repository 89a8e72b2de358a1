// The HTTP client through which the command line reaches a node's JSON RPC: GET with query
// parameters, POST with JSON bodies, bearer token when set, the node's failure replies turned
// into errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_in.h"
#include "base/result.h"
#include "core/block.h"
#include "core/state.h"
#include "core/transaction.h"
#include "rpcclient/http.h"

namespace zelk::rpcclient {

// Every request, connecting, sending and reading the whole reply included.
inline constexpr std::chrono::seconds kRequestTimeout{15};
// A full pool's "/mempool" reply is about 64 MiB; it is read as it arrives, never held.
inline constexpr size_t kMaxMempoolReplyBytes = size_t{256} << 20;
// The longest transaction the pool's reply may hold: a peer's whole message.
inline constexpr size_t kMaxPooledTxBytes = size_t{16} << 20;

// A reply decoded without a record: member name to value, every number (nested ones too)
// held as a double, as a dynamically typed JSON decoder gives them. A null reply is empty.
using Object = std::map<std::string, nlohmann::json, std::less<>>;

// The member's value, or null when it is absent.
const nlohmann::json& Member(const Object& object, std::string_view key);

// The decoded "/getwork" reply.
struct GetWorkResult {
  core::Block block;
  std::string target;  // 64 hexadecimal digits
  uint32_t bits = 0;
  uint64_t height = 0;
};

// What a pooled transaction of one sender takes from their balance when it applies.
struct PooledTx {
  uint64_t nonce = 0;
  uint64_t amount = 0;
  uint64_t fee = 0;
};

// Holds nothing that changes after construction, so one client may be used from several
// threads at once.
class Client {
 public:
  // The base URL loses one trailing "/", so that "http://host:port/" and "http://host:port"
  // reach the same routes; request paths are appended to it as they are.
  Client(std::string base, std::string token);

  const std::string& base() const { return base_; }

  // GET "/account?address=...": the ledger's account (zero for an unknown address).
  base::Result<core::Account> Account(std::string_view address) const;
  // GET "/status".
  base::Result<Object> Status() const;
  // GET "/chain/contract?id=...".
  base::Result<Object> ChainContract(std::string_view id) const;
  // GET "/getwork?address=...".
  base::Result<GetWorkResult> GetWork(std::string_view address) const;
  // POST "/submitwork" with the block: the reply ("hash", "height", "status").
  base::Result<Object> SubmitWork(const core::Block& block) const;
  // GET "/mempool", read as it arrives and never held whole: the nonces, amounts and fees of
  // the pooled transactions that address sent, in the reply's order.
  base::Result<std::vector<PooledTx>> Pooled(std::string_view address) const;
  // POST "/tx" with the transaction: its ID as the node reports it. A 2xx reply carrying an
  // "error" member fails with exactly that text.
  base::Result<std::string> SubmitTx(const core::Transaction& tx) const;

 private:
  // Fills a general value from a successful reply's JSON value.
  using Fill = std::function<base::Status(const nlohmann::json&)>;
  // Reads a record straight from a successful reply's JSON text.
  using RecordFill = std::function<base::Status(base::JsonIn&)>;

  HttpRequest getRequest(std::string_view path, const std::map<std::string, std::string>& query) const;
  HttpRequest postRequest(std::string_view path, std::string body) const;
  // Adds the bearer header when there is a token; a token that cannot travel in a header
  // (control characters) fails the request.
  base::Status auth(std::vector<std::string>& headers) const;
  // With consume, a successful reply's body goes there as it arrives (PerformStreamed).
  base::Result<HttpReply> perform(HttpRequest request, const BodyConsumer& consume = nullptr) const;
  base::Status send(HttpRequest request, const Fill& fill) const;
  base::Status sendRecord(HttpRequest request, const RecordFill& fill) const;

  std::string base_;
  std::string token_;  // empty: no "Authorization" header
};

// A client without a token.
Client New(std::string base);
// A client that sends "Authorization: Bearer TOKEN" on every request.
Client NewWithToken(std::string base, std::string token);

// Reads a reply: a status of 400 or more fails with "rpc: MESSAGE" when the body is a JSON
// object with a non-empty "error" text, else with "rpc: status CODE"; otherwise the body, one
// JSON value, is handed to fill (when given), whose error is returned as it is.
base::Status decode(const HttpReply& reply, const std::function<base::Status(const nlohmann::json&)>& fill);

// The value with every number turned into a double, as a dynamically typed decoder holds it.
// A number too large for a double is an error.
base::Result<nlohmann::json> NumbersAsDoubles(const nlohmann::json& v);

}  // namespace zelk::rpcclient
