#include <memory>
#include <utility>

#include "base/json_read.h"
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

namespace {

// Finds where the first JSON value of a text stops being well-formed, without building it.
struct SyntaxProbe : nlohmann::json_sax<nlohmann::json> {
  size_t error_at = std::string::npos;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_at = position;
    return false;
  }
};

// True when decoding the text failed only because it stopped: the fault lies at its end, where
// more bytes could have gone on (an unfinished value, a number or literal cut short).
bool FailsAtEnd(std::string_view text) {
  SyntaxProbe probe;
  nlohmann::json::sax_parse(text, &probe, nlohmann::json::input_format_t::json, /*strict=*/false);
  return probe.error_at != std::string::npos && probe.error_at >= text.size();
}

}  // namespace

base::Result<nlohmann::json> readJSONBody(httpx::Request& r) {
  std::string body;
  base::Status read = r.ReadAll(body);
  if (read) return base::ParseFirstJsonValue(body);
  if (!read.error().Is(base::ErrorCode::kBodyTooLarge)) return Fail(read.error());
  // The limit counts only what decoding needs: body holds exactly the allowed bytes. A first
  // value complete within them is taken; one that needed more is too large; a fault before
  // their end is the decoder's own error.
  size_t end = 0;
  auto value = base::ParseFirstJsonValue(body, &end);
  if (value) {
    // A number running up to the end could have gone on.
    if (end < body.size() || !value->is_number()) return value;
    return Fail(read.error());
  }
  if (FailsAtEnd(body)) return Fail(read.error());
  return value;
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
                                  !cfg_.RPCToken.empty()});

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
