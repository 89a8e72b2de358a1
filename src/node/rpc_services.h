// The RPC routes of the node's in-memory services: name tags, escrow, merchants and invoices,
// the contract registry and editor, and the light-time model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "authsig/signed_action.h"
#include "base/result.h"
#include "httpx/request.h"
#include "httpx/response.h"
#include "node/rpc.h"

namespace zelk::core {
class Blockchain;
class Mempool;
}  // namespace zelk::core
namespace zelk::httpx {
class Router;
}
namespace zelk::nameservice {
class Registry;
}
namespace zelk::escrow {
class Service;
}
namespace zelk::merchant {
class Service;
}
namespace zelk::contracts {
class Registry;
}

namespace zelk::node {

// What the service routes reach. Everything must outlive the router's server.
struct ServiceRefs {
  std::shared_ptr<nameservice::Registry> Tags;
  std::shared_ptr<escrow::Service> Escrow;
  std::shared_ptr<merchant::Service> Merchant;
  std::shared_ptr<contracts::Registry> Contracts;
  // Read by invoice payments, which must be able to confirm.
  const core::Blockchain* Chain = nullptr;
  const core::Mempool* Mempool = nullptr;
  // The RPC requires a bearer token: "Authorization" then carries it, not a merchant key.
  bool TokenSet = false;
};

// Registers the 25 service routes on the RPC's router, after its chain routes: tags, escrow
// and merchants, then contracts and light time. Merchants are known to the invoice listing
// only when they were registered through these routes.
void RegisterServiceRoutes(httpx::Router& router, ServiceRefs refs);

// The contract and light-time routes; RegisterServiceRoutes registers them last.
void registerContractRoutes(httpx::Router& router, std::shared_ptr<contracts::Registry> registry);

// A handler that calls the method on the shared handler object.
template <class H>
httpx::Handler bindHandler(const std::shared_ptr<H>& h,
                           void (H::*method)(httpx::ResponseWriter&, httpx::Request&)) {
  return [h, method](httpx::ResponseWriter& w, httpx::Request& r) { ((*h).*method)(w, r); };
}

// The first JSON value of a POST body under a 1 MiB limit. Otherwise the reply is written:
// 405 "POST required", or 400 "invalid json: " and the decoder's text.
std::optional<nlohmann::json> decodeJSONValue(httpx::ResponseWriter& w, httpx::Request& r);

// Fills out from the body with read (one record's JSON reader); false once the failure reply
// is written, a record of the wrong shape answering like malformed JSON.
template <class T, class Read>
bool decodeJSON(httpx::ResponseWriter& w, httpx::Request& r, T& out, Read read) {
  std::optional<nlohmann::json> v = decodeJSONValue(w, r);
  if (!v) return false;
  base::Result<T> record = read(*v);
  if (!record) {
    writeErr(w, 400, "invalid json: " + record.error().message());
    return false;
  }
  out = std::move(*record);
  return true;
}

// Body record readers: null or an object passes, anything else is
// "json: cannot unmarshal <kind> into value of type node.<type>".
base::Status expectObject(const nlohmann::json& v, std::string_view type);
// The member "signed" of an object into out, when present.
base::Status readSigned(const nlohmann::json& v, authsig::SignedAction& out);

// The merchant API key a request carries. Without an RPC token: "Authorization" when not
// empty, less one leading "Bearer " and white space at both ends, else "X-API-Key" as it is.
// With a token, "Authorization" holds the token, so only "X-API-Key" is read.
std::string apiKeyFromRequest(const httpx::Request& r, bool token_set);

}  // namespace zelk::node
