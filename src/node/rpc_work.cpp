// The RPC routes that take transactions and blocks: submission, the dry check and the
// getwork pair for external miners.
#include <string>
#include <utility>

#include "core/block.h"
#include "core/transaction.h"
#include "node/node.h"
#include "node/rpc.h"

namespace zelk::node {

namespace {

// The transaction of a POST body, or none once the failure reply is written.
std::optional<core::Transaction> ReadTransaction(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.method() != "POST") {
    writeErr(w, 405, "POST required");
    return std::nullopt;
  }
  // The reader's Status error is rewrapped as a failed Result, so decodeBody gives either the
  // transaction or the decoder's error. That error is then prefixed with "invalid transaction
  // json: ".
  auto tx = decodeBody(r, [](base::JsonIn& in) -> base::Result<core::Transaction> {
    core::Transaction t;
    if (auto st = core::ReadTransaction(in, "", t); !st) return base::Fail(st.error());
    return t;
  });
  if (!tx) {
    writeErr(w, 400, "invalid transaction json: " + tx.error().message());
    return std::nullopt;
  }
  return std::move(*tx);
}

}  // namespace

// /send is a second name for submission and behaves exactly the same.
void Node::handleSend(httpx::ResponseWriter& w, httpx::Request& r) { handleSubmitTx(w, r); }

void Node::handleSubmitTx(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<core::Transaction> tx = ReadTransaction(w, r);
  if (!tx) return;
  // The ID is taken before the transaction is moved into SubmitTransaction, because the reply
  // needs it afterwards.
  const std::string id = tx->ID();
  if (auto submitted = SubmitTransaction(std::move(*tx)); !submitted) {
    return writeErr(w, 400, submitted.error().message());
  }
  base::JsonWriter j;
  j.BeginObject().Key("status").String("accepted").Key("txid").String(id).EndObject();
  writeJSON(w, 200, j);
}

void Node::handleVerify(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<core::Transaction> tx = ReadTransaction(w, r);
  if (!tx) return;
  // Validity goes in the body. An invalid transaction still answers 200, with valid false and the
  // reason. Only a wrong method or an unreadable body becomes an HTTP error.
  const TxCheck check = CheckTransaction(*tx);
  base::JsonWriter j;
  j.BeginObject()
      .Key("reason").String(check.reason)
      .Key("txid").String(tx->ID())
      .Key("valid").Bool(check.valid)
      .EndObject();
  writeJSON(w, 200, j);
}

void Node::handleGetWork(httpx::ResponseWriter& w, httpx::Request& r) {
  auto work = GetWork(r.Query("address"));
  // Any GetWork failure is answered with 400 and its message.
  if (!work) return writeErr(w, 400, work.error().message());
  base::JsonWriter j;
  WriteJson(j, *work);
  writeJSON(w, 200, j);
}

void Node::handleSubmitWork(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.method() != "POST") return writeErr(w, 405, "POST required");
  auto block = decodeBody(r, [](base::JsonIn& in) -> base::Result<core::Block> {
    core::Block b;
    if (auto st = core::ReadBlock(in, "", b); !st) return base::Fail(st.error());
    return b;
  });
  if (!block) return writeErr(w, 400, "invalid block json: " + block.error().message());
  // The hash and height are read before the block is moved into SubmitWork, because the reply
  // echoes them.
  const std::string hash = block->Hash();
  const uint64_t height = block->header.height;
  if (auto accepted = SubmitWork(std::move(*block)); !accepted) {
    return writeErr(w, 400, accepted.error().message());
  }
  base::JsonWriter j;
  j.BeginObject()
      .Key("hash").String(hash)
      .Key("height").Uint(height)
      .Key("status").String("accepted")
      .EndObject();
  writeJSON(w, 200, j);
}

}  // namespace zelk::node
