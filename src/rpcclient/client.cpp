#include "rpcclient/client.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json_read.h"

namespace zelk::rpcclient {
namespace {

using base::Fail;
using nlohmann::json;

// Go's encoding of a record: null decodes as the zero record, anything but an object fails.
base::Status ExpectObject(const json& v, std::string_view type) {
  if (v.is_null() || v.is_object()) return {};
  return Fail(std::string("json: cannot unmarshal ") + base::JsonKindName(v) + " into value of type " +
              std::string(type));
}

// Header values may hold visible characters, blanks and tabs, never line breaks or other
// control characters.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A fill that keeps the reply as a generic object in out.
std::function<base::Status(const json&)> IntoObject(Object& out) {
  return [&out](const json& v) -> base::Status {
    if (auto ok = ExpectObject(v, "object"); !ok) return ok;
    auto converted = NumbersAsDoubles(v);
    if (!converted) return Fail(converted.error());
    out.clear();
    if (converted->is_object()) {
      for (auto& [key, value] : converted->items()) out.emplace(key, std::move(value));
    }
    return {};
  };
}

}  // namespace

const json& Member(const Object& object, std::string_view key) {
  static const json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : it->second;
}

base::Result<json> NumbersAsDoubles(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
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
      return v;
  }
}

base::Status decode(const HttpReply& reply, const std::function<base::Status(const json&)>& fill) {
  if (reply.status >= 400) {
    std::string message;
    if (auto v = base::ParseJson(reply.body); v && v->is_object()) {
      if (!base::ReadString(*v, "error", message)) message.clear();
    }
    if (!message.empty()) return Fail("rpc: " + message);
    return Fail(fmt::format("rpc: status {}", reply.status));
  }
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

base::Status Client::send(HttpRequest request, const Fill& fill) const {
  request.timeout = kRequestTimeout;
  if (auto st = auth(request.headers); !st) return st;
  auto reply = Perform(request);
  if (!reply) return Fail(reply.error());
  return decode(*reply, fill);
}

base::Status Client::get(std::string_view path, const std::map<std::string, std::string>& query,
                         const Fill& fill) const {
  HttpRequest request;
  request.method = "GET";
  request.url = base_ + std::string(path);
  if (!query.empty()) request.url += "?" + EncodeQuery(query);
  return send(std::move(request), fill);
}

base::Status Client::post(std::string_view path, std::string body, const Fill& fill) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_ + std::string(path);
  request.body = std::move(body);
  request.headers.push_back("Content-Type: application/json");
  return send(std::move(request), fill);
}

base::Result<core::Account> Client::Account(std::string_view address) const {
  core::Account account;
  auto st = get("/account", {{"address", std::string(address)}}, [&](const json& v) -> base::Status {
    if (auto ok = ExpectObject(v, "core.Account"); !ok) return ok;
    if (auto ok = base::ReadUint64(v, "balance", account.balance); !ok) return ok;
    return base::ReadUint64(v, "nonce", account.nonce);
  });
  if (!st) return Fail(st.error());
  return account;
}

base::Result<Object> Client::Status() const {
  Object out;
  auto st = get("/status", {}, IntoObject(out));
  if (!st) return Fail(st.error());
  return out;
}

base::Result<Object> Client::ChainContract(std::string_view id) const {
  Object out;
  auto st = get("/chain/contract", {{"id", std::string(id)}}, IntoObject(out));
  if (!st) return Fail(st.error());
  return out;
}

base::Result<GetWorkResult> Client::GetWork(std::string_view address) const {
  GetWorkResult work;
  auto st = get("/getwork", {{"address", std::string(address)}}, [&](const json& v) -> base::Status {
    if (auto ok = ExpectObject(v, "rpcclient.GetWorkResult"); !ok) return ok;
    if (v.is_null()) return {};
    if (auto it = v.find("block"); it != v.end() && !it->is_null()) {
      // Records decode from text; the block's own text is its tree written back compactly.
      auto block = core::BlockFromFirstJson(it->dump());
      if (!block) return Fail(block.error());
      work.block = std::move(*block);
    }
    base::Status ok = base::ReadString(v, "target", work.target);
    if (ok) ok = base::ReadUint32(v, "bits", work.bits);
    if (ok) ok = base::ReadUint64(v, "height", work.height);
    return ok;
  });
  if (!st) return Fail(st.error());
  return work;
}

base::Result<Object> Client::SubmitWork(const core::Block& block) const {
  Object out;
  auto st = post("/submitwork", core::ToJson(block), IntoObject(out));
  if (!st) return Fail(st.error());
  return out;
}

base::Result<std::string> Client::SubmitTx(const core::Transaction& tx) const {
  std::string txid, status, error;
  auto st = post("/tx", core::ToJson(tx), [&](const json& v) -> base::Status {
    if (auto ok = ExpectObject(v, "submit reply"); !ok) return ok;
    base::Status ok = base::ReadString(v, "txid", txid);
    if (ok) ok = base::ReadString(v, "status", status);
    if (ok) ok = base::ReadString(v, "error", error);
    return ok;
  });
  if (!st) return Fail(st.error());
  if (!error.empty()) return Fail(error);
  return txid;
}

}  // namespace zelk::rpcclient
