#include <memory>
#include <utility>

#include "base/json_in.h"
#include "httpx/json_reply.h"
#include "httpx/listener.h"
#include "httpx/middleware.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "node/node.h"
#include "node/rpc.h"
#include "node/rpc_services.h"

namespace zelk::node {

using base::Fail;

void writeJSON(httpx::ResponseWriter& w, int status, const base::JsonWriter& value) {
  httpx::WriteJSON(w, status, value);
}

void writeErr(httpx::ResponseWriter& w, int status, std::string_view message) {
  httpx::WriteError(w, status, message);
}

base::Result<JSONBody> readJSONBody(httpx::Request& r) {
  JSONBody b;
  base::Status read = r.ReadAll(b.text);
  // Under a limit the text holds exactly the allowed bytes; the limit counts only what
  // decoding needs, so a first value complete within them is taken.
  bool cut = !read && read.error().Is(base::ErrorCode::kBodyTooLarge);
  if (!read && !cut) return Fail(read.error());
  auto first = base::ScanFirstJson(b.text);
  if (!first) {
    // Stopping short of the value's end means it needed more than the limit allows.
    bool short_read = first.error().Is(base::ErrorCode::kUnexpectedEof) ||
                      first.error().Is(base::ErrorCode::kEof);
    if (cut && short_read) return Fail(read.error());
    return Fail(first.error());
  }
  // A value that is not an object or array could have gone on past the last byte.
  if (cut && first->at_end) return Fail(read.error());
  b.at = static_cast<size_t>(first->value.data() - b.text.data());
  b.len = first->value.size();
  return b;
}

base::Status Node::startRPC(const std::string& addr) {
  auto router = std::make_shared<httpx::Router>();
  auto route = [this](void (Node::*handler)(httpx::ResponseWriter&, httpx::Request&)) {
    return httpx::Handler([this, handler](httpx::ResponseWriter& w, httpx::Request& r) {
      (this->*handler)(w, r);
    });
  };
  // Plain paths: every method reaches the handler, and the POST routes check it themselves.
  router->Handle("/status", route(&Node::handleStatus));
  router->Handle("/balance", route(&Node::handleBalance));
  router->Handle("/account", route(&Node::handleAccount));
  router->Handle("/send", httpx::MaxBytes(kMaxBodyBytes, route(&Node::handleSend)));
  router->Handle("/tx", httpx::MaxBytes(kMaxBodyBytes, route(&Node::handleSubmitTx)));
  router->Handle("/block", route(&Node::handleBlock));
  router->Handle("/getwork", route(&Node::handleGetWork));
  router->Handle("/submitwork", httpx::MaxBytes(kMaxBlockBodyBytes, route(&Node::handleSubmitWork)));
  router->Handle("/mempool", route(&Node::handleMempool));
  router->Handle("/verify", httpx::MaxBytes(kMaxBodyBytes, route(&Node::handleVerify)));
  router->Handle("/peers", route(&Node::handlePeers));
  router->Handle("/healthz", route(&Node::handleHealth));
  router->Handle("/supply", route(&Node::handleSupply));
  router->Handle("/chain/contract", route(&Node::handleChainContract));
  RegisterServiceRoutes(*router, {Tags, Escrow, Merchant, Contracts, Chain.get(), Mempool.get(),
                                  !cfg_.RPCToken.empty(), lists_});

  httpx::Handler handler = httpx::BearerAuth(
      cfg_.RPCToken, {"/healthz"},
      [router](httpx::ResponseWriter& w, httpx::Request& r) { router->Serve(w, r); });

  auto listener = httpx::Listen(addr);
  if (!listener) return base::Wrap("node: start rpc", listener.error());
  std::string bound = listener->addr();
  std::unique_ptr<httpx::Server> server = httpx::NewServer(std::move(handler));
  if (auto started = server->Start(std::move(*listener)); !started) {
    return base::Wrap("node: start rpc", started.error());
  }
  rpc_ = std::move(server);
  rpc_bound_ = std::move(bound);
  return {};
}

}  // namespace zelk::node
