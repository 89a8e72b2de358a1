// The RPC routes of the node's in-memory services: name tags, escrow, merchants and invoices,
// the contract registry and editor, and the light-time model.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "authsig/signed_action.h"
#include "base/json_in.h"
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

struct ListReplies;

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
  // Where the contract list is kept and past which size it is streamed.
  std::shared_ptr<ListReplies> Lists;
};

// Registers the 25 service routes on the RPC's router, after its chain routes: tags, escrow
// and merchants, then contracts and light time. Merchants are known to the invoice listing
// only when they were registered through these routes.
void RegisterServiceRoutes(httpx::Router& router, ServiceRefs refs);

// The contract and light-time routes; RegisterServiceRoutes registers them last.
void registerContractRoutes(httpx::Router& router, std::shared_ptr<contracts::Registry> registry,
                            std::shared_ptr<ListReplies> lists);

// A handler that calls the method on the shared handler object.
template <class H>
httpx::Handler bindHandler(const std::shared_ptr<H>& h,
                           void (H::*method)(httpx::ResponseWriter&, httpx::Request&)) {
  return [h, method](httpx::ResponseWriter& w, httpx::Request& r) { ((*h).*method)(w, r); };
}

// A POST request, its body limited to 1 MiB; otherwise false once 405 "POST required" is written.
bool acceptPost(httpx::ResponseWriter& w, httpx::Request& r);

// Fills out from the first JSON value of a POST body under a 1 MiB limit with
// read(base::JsonIn&, T&) -> base::Status, one record's reader. False once the failure reply
// is written: 405 "POST required", or 400 "invalid json: " and the decoder's text, a record of
// the wrong shape answering like malformed JSON.
template <class T, class Read>
bool decodeJSON(httpx::ResponseWriter& w, httpx::Request& r, T& out, Read read) {
  if (!acceptPost(w, r)) return false;
  base::Status st = decodeBody(r, [&](base::JsonIn& in) { return read(in, out); });
  if (!st) {
    writeErr(w, 400, "invalid json: " + st.error().message());
    return false;
  }
  return true;
}

// A request record: null or an object passes, anything else is
// "json: cannot unmarshal <kind> into value of type node.<type>". Each member that selects one
// of fields (base::MatchField) is read by read(index); the others are skipped unread.
template <class F>
base::Status readRequest(base::JsonIn& in, std::string_view type,
                         std::initializer_list<std::string_view> fields, F&& read) {
  return base::ReadJsonObject(in, "", "node." + std::string(type), fields, read);
}
// The member "signed" of a request.
base::Status readSigned(base::JsonIn& in, authsig::SignedAction& out);

// The merchant API key a request carries. Without an RPC token: "Authorization" when not
// empty, less one leading "Bearer " and white space at both ends, else "X-API-Key" as it is.
// With a token, "Authorization" holds the token, so only "X-API-Key" is read.
std::string apiKeyFromRequest(const httpx::Request& r, bool token_set);

}  // namespace zelk::node
