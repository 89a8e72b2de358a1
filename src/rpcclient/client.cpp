/*
 * Implements the RPC client calls: each builds a GET or POST request, and perform sets the timeout
 * and bearer header and runs it through PerformStreamed. A reply is then read one of three ways.
 * send parses the body into one JSON value for a Fill, and IntoObject makes that an Object with
 * numbers as doubles. sendRecord reads a record straight from the text through base::DecodeJson.
 * Pooled streams the mempool list through a JsonListReader. Replies with status 400 or more always
 * reach decode, so every call fails with the same "rpc:" texts.
 */
#include "rpcclient/client.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json_read.h"
#include "core/mempool.h"
#include "rpcclient/json_list.h"

namespace zelk::rpcclient {
namespace {

using base::Fail;
using nlohmann::json;

// Go's encoding of a record: null decodes as the zero record, anything but an object fails.
base::Status ExpectObject(const json& v, std::string_view type) {
  // Null passes, so a "null" reply body yields an empty Object rather than an error.
  if (v.is_null() || v.is_object()) return {};
  return Fail(std::string("json: cannot unmarshal ") + base::JsonKindName(v) + " into value of type " +
              std::string(type));
}

// Header values may hold visible characters, blanks and tabs, never line breaks or other
// control characters.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    // Tab (0x09) passes while line feed, carriage return and DEL fail; bytes from 0x80 up pass
    // unchanged.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A fill that keeps the reply as a generic object in out.
std::function<base::Status(const json&)> IntoObject(Object& out) {
  // out is captured by reference, so the returned function must not outlive it; each caller keeps
  // out as a local that lives through send.
  return [&out](const json& v) -> base::Status {
    if (auto ok = ExpectObject(v, "object"); !ok) return ok;
    auto converted = NumbersAsDoubles(v);
    if (!converted) return Fail(converted.error());
    out.clear();
    // A null reply converts to null and adds no members, leaving out empty.
    if (converted->is_object()) {
      for (auto& [key, value] : converted->items()) out.emplace(key, std::move(value));
    }
    return {};
  };
}

}  // namespace

const json& Member(const Object& object, std::string_view key) {
  // A static null is returned by reference so the result stays valid after the call.
  static const json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : it->second;
}

base::Result<json> NumbersAsDoubles(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return json(static_cast<double>(v.get<int64_t>()));
    case json::value_t::number_unsigned:
      return json(static_cast<double>(v.get<uint64_t>()));
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Fail("json: number out of range for a double");
      return json(d);
    }
    case json::value_t::array: {
      json out = json::array();
      for (const json& item : v) {
        auto converted = NumbersAsDoubles(item);
        // The first failing element stops the walk and its error is returned.
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [key, item] : v.items()) {
        auto converted = NumbersAsDoubles(item);
        if (!converted) return converted;
        out[key] = std::move(*converted);
      }
      return out;
    }
    default:
      // Strings, booleans and null come back unchanged.
      return v;
  }
}

base::Status decode(const HttpReply& reply, const std::function<base::Status(const json&)>& fill) {
  if (reply.status >= 400) {
    std::string message;
    if (auto v = base::ParseJson(reply.body); v && v->is_object()) {
      // An "error" that is not a string clears the message, so {"error":5} with status 500 gives
      // "rpc: status 500".
      if (!base::ReadString(*v, "error", message)) message.clear();
    }
    if (!message.empty()) return Fail("rpc: " + message);
    return Fail(fmt::format("rpc: status {}", reply.status));
  }
  // With no fill a successful reply is not parsed at all; sendRecord and Pooled call it this way
  // only for failure statuses.
  if (!fill) return {};
  auto v = base::ParseJson(reply.body);
  if (!v) return Fail(v.error());
  return fill(*v);
}

Client::Client(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
  if (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Client New(std::string base) { return Client(std::move(base), ""); }

Client NewWithToken(std::string base, std::string token) { return Client(std::move(base), std::move(token)); }

base::Status Client::auth(std::vector<std::string>& headers) const {
  if (token_.empty()) return {};
  // The token itself never appears in the message.
  if (!ValidHeaderValue(token_)) return Fail("rpc: the bearer token holds characters a header cannot carry");
  headers.push_back("Authorization: Bearer " + token_);
  return {};
}

base::Result<HttpReply> Client::perform(HttpRequest request, const BodyConsumer& consume) const {
  // Any timeout the caller set is overwritten.
  request.timeout = kRequestTimeout;
  if (auto st = auth(request.headers); !st) return Fail(st.error());
  return PerformStreamed(request, consume);
}

base::Status Client::send(HttpRequest request, const Fill& fill) const {
  auto reply = perform(std::move(request));
  if (!reply) return Fail(reply.error());
  return decode(*reply, fill);
}

base::Status Client::sendRecord(HttpRequest request, const RecordFill& fill) const {
  auto reply = perform(std::move(request));
  if (!reply) return Fail(reply.error());
  // A null fill makes decode produce only the failure error, so a failure body is never read as
  // the record.
  if (reply->status >= 400) return decode(*reply, nullptr);
  return base::DecodeJson(reply->body, fill);
}

HttpRequest Client::getRequest(std::string_view path, const std::map<std::string, std::string>& query) const {
  HttpRequest request;
  request.method = "GET";
  request.url = base_ + std::string(path);
  if (!query.empty()) request.url += "?" + EncodeQuery(query);
  return request;
}

HttpRequest Client::postRequest(std::string_view path, std::string body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_ + std::string(path);
  request.body = std::move(body);
  request.headers.push_back("Content-Type: application/json");
  return request;
}

base::Result<core::Account> Client::Account(std::string_view address) const {
  core::Account account;
  auto st = sendRecord(getRequest("/account", {{"address", std::string(address)}}),
                       [&](base::JsonIn& in) -> base::Status {
                         // Field index f follows the name list: 0 reads balance, 1 reads nonce.
                         return base::ReadJsonObject(in, "", "core.Account", {"balance", "nonce"},
                                                     [&](int f) {
                                                       return base::ReadJsonUint64(
                                                           in, f == 0 ? "balance" : "nonce",
                                                           f == 0 ? account.balance : account.nonce);
                                                     });
                       });
  if (!st) return Fail(st.error());
  return account;
}

base::Result<Object> Client::Status() const {
  Object out;
  auto st = send(getRequest("/status", {}), IntoObject(out));
  if (!st) return Fail(st.error());
  return out;
}

base::Result<Object> Client::ChainContract(std::string_view id) const {
  Object out;
  auto st = send(getRequest("/chain/contract", {{"id", std::string(id)}}), IntoObject(out));
  if (!st) return Fail(st.error());
  return out;
}

base::Result<GetWorkResult> Client::GetWork(std::string_view address) const {
  GetWorkResult work;
  auto st = sendRecord(getRequest("/getwork", {{"address", std::string(address)}}),
                       [&](base::JsonIn& in) -> base::Status {
                         return base::ReadJsonObject(
                             in, "", "rpcclient.GetWorkResult", {"block", "target", "bits", "height"},
                             [&](int f) -> base::Status {
                               // The cases follow the name list's order; default takes index 3,
                               // height.
                               switch (f) {
                                 case 0: return core::ReadBlock(in, "block", work.block);
                                 case 1: return base::ReadJsonString(in, "target", work.target);
                                 case 2: return base::ReadJsonUint32(in, "bits", work.bits);
                                 default: return base::ReadJsonUint64(in, "height", work.height);
                               }
                             });
                       });
  if (!st) return Fail(st.error());
  return work;
}

base::Result<Object> Client::SubmitWork(const core::Block& block) const {
  Object out;
  auto st = send(postRequest("/submitwork", core::ToJson(block)), IntoObject(out));
  if (!st) return Fail(st.error());
  return out;
}

base::Result<std::vector<PooledTx>> Client::Pooled(std::string_view address) const {
  std::vector<PooledTx> pooled;
  // Run for each element of the reply's "transactions" list, with kMaxPooledTxBytes passed as the
  // reader's size bound.
  JsonListReader reader("transactions", kMaxPooledTxBytes, [&](std::string_view text) -> base::Status {
    std::string from;
    PooledTx tx;
    auto st = base::DecodeJson(text, [&](base::JsonIn& in) {
      return base::ReadJsonObject(in, "", "core.Transaction", {"from", "nonce", "amount", "fee"}, [&](int f) {
        static constexpr std::string_view kNames[] = {"nonce", "amount", "fee"};
        uint64_t* out[] = {&tx.nonce, &tx.amount, &tx.fee};
        // Index 0 is "from"; indices 1 to 3 use kNames and out at f-1, so f=2 reads "amount" into
        // tx.amount.
        return f == 0 ? base::ReadJsonString(in, "from", from) : base::ReadJsonUint64(in, kNames[f - 1], *out[f - 1]);
      });
    });
    if (!st) return st;
    // Other senders' transactions are skipped without error.
    if (from != address) return {};
    // No pool holds more transactions than this in all.
    if (pooled.size() == core::kMempoolMaxTransactions) {
      return Fail(fmt::format("rpc: more than {} pooled transactions of one sender", core::kMempoolMaxTransactions));
    }
    pooled.push_back(tx);
    return {};
  });
  HttpRequest request = getRequest("/mempool", {});
  request.max_reply_bytes = kMaxMempoolReplyBytes;
  // Body pieces go to the reader as they arrive, so the whole reply is never held in memory.
  auto reply = perform(std::move(request), [&](std::string_view piece) { return reader.Feed(piece); });
  if (!reply) return Fail(reply.error());
  // Since the status is 400 or more, decode always fails here, and its error becomes the result.
  if (reply->status >= 400) return Fail(decode(*reply, nullptr).error());
  // Finish is called only after the whole body has been fed, and its failure fails the call.
  if (auto st = reader.Finish(); !st) return Fail(st.error());
  return pooled;
}

base::Result<std::string> Client::SubmitTx(const core::Transaction& tx) const {
  std::string txid, status, error;
  auto st = sendRecord(postRequest("/tx", core::ToJson(tx)), [&](base::JsonIn& in) -> base::Status {
    return base::ReadJsonObject(in, "", "submit reply", {"txid", "status", "error"},
                                [&](int f) -> base::Status {
                                  static constexpr std::string_view kNames[] = {"txid", "status", "error"};
                                  std::string* out[] = {&txid, &status, &error};
                                  // f indexes both arrays, so each member name goes to its
                                  // matching string.
                                  return base::ReadJsonString(in, kNames[f], *out[f]);
                                });
  });
  if (!st) return Fail(st.error());
  // A non-empty "error" fails with exactly that text, without the "rpc:" prefix.
  if (!error.empty()) return Fail(error);
  return txid;
}

}  // namespace zelk::rpcclient
