// The RPC routes of the name tags, the escrow book and the merchant service, and the body
// decoding and merchant-key reading that the service routes share.
#include "node/rpc_services.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "authsig/signed_action.h"
#include "base/json_in.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "core/transaction.h"
#include "escrow/escrow.h"
#include "httpx/router.h"
#include "merchant/merchant.h"
#include "nameservice/registry.h"

namespace zelk::node {

using base::Fail;

// The exact error text the merchant service gives for a bad key. handleInvoiceCreate compares
// against it to choose 401 over 400, and handleInvoiceList replies with it, so both routes answer
// a rejected key with the same text.
constexpr std::string_view kInvalidAPIKey = "merchant: invalid API key";

// The method is checked before the body limit is set, so a non-POST request gets 405 and the body
// limit is never set. decodeJSON relies on the limit being in place before decodeBody reads.
bool acceptPost(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.method() != "POST") {
    writeErr(w, 405, "POST required");
    return false;
  }
  r.LimitBody(kMaxBodyBytes);
  return true;
}

// Without a token, a non-empty Authorization header wins over X-API-Key even when both are sent.
// For example, "Authorization: Bearer  k1 " with "X-API-Key: k2" gives "k1". Only an empty
// Authorization header falls through to X-API-Key.
std::string apiKeyFromRequest(const httpx::Request& r, bool token_set) {
  if (!token_set) {
    std::string auth = r.Header("Authorization");
    if (!auth.empty()) {
      std::string_view rest = auth;
      // The prefix match is case-sensitive and drops the 7 bytes of "Bearer ". Any other
      // Authorization text, such as a bare key, is trimmed and used whole.
      if (rest.starts_with("Bearer ")) rest.remove_prefix(7);
      return base::TrimSpace(rest);
    }
  }
  return r.Header("X-API-Key");
}

base::Status readSigned(base::JsonIn& in, authsig::SignedAction& out) {
  return authsig::ReadSignedAction(in, "signed", out);
}

namespace {

// Request bodies. A body of null decodes as the empty record, as does a missing member.

struct tagRegisterRequest {
  std::string Tag;
  authsig::SignedAction Signed;
};

// The reader gets the member's position in the field list, so 0 is "tag" and any other index can
// only be "signed". The lambda's index cases must follow the order of the list.
base::Status readTagRegister(base::JsonIn& in, tagRegisterRequest& req) {
  return readRequest(in, "tagRegisterRequest", {"tag", "signed"}, [&](int f) {
    return f == 0 ? base::ReadJsonString(in, "tag", req.Tag) : readSigned(in, req.Signed);
  });
}

struct escrowActionRequest {
  std::string ID;
  std::string Action;
  authsig::SignedAction Signed;
  std::string Note;
};

// Index 3 ("note") falls into default. A new field needs its own case before default, placed to
// match its position in the list.
base::Status readEscrowAction(base::JsonIn& in, escrowActionRequest& req) {
  return readRequest(in, "escrowActionRequest", {"id", "action", "signed", "note"},
                     [&](int f) -> base::Status {
                       switch (f) {
                         case 0: return base::ReadJsonString(in, "id", req.ID);
                         case 1: return base::ReadJsonString(in, "action", req.Action);
                         case 2: return readSigned(in, req.Signed);
                         default: return base::ReadJsonString(in, "note", req.Note);
                       }
                     });
}

struct merchantRegisterRequest {
  std::string Name;
  std::string PayoutAddress;
  std::string WebhookURL;
};

base::Status readMerchantRegister(base::JsonIn& in, merchantRegisterRequest& req) {
  return readRequest(in, "merchantRegisterRequest", {"name", "payoutAddress", "webhookUrl"},
                     [&](int f) -> base::Status {
                       switch (f) {
                         case 0: return base::ReadJsonString(in, "name", req.Name);
                         case 1: return base::ReadJsonString(in, "payoutAddress", req.PayoutAddress);
                         default: return base::ReadJsonString(in, "webhookUrl", req.WebhookURL);
                       }
                     });
}

struct invoicePayRequest {
  std::string InvoiceID;
  core::Transaction Tx;
};

// "tx" is read by the same core::ReadTransaction call that the submission routes use.
base::Status readInvoicePay(base::JsonIn& in, invoicePayRequest& req) {
  return readRequest(in, "invoicePayRequest", {"invoiceId", "tx"}, [&](int f) {
    return f == 0 ? base::ReadJsonString(in, "invoiceId", req.InvoiceID)
                  : core::ReadTransaction(in, "", req.Tx);
  });
}

// A payment counts only when it can enter the chain: as the sender's next transaction, with
// no other pooled transaction of the sender holding that nonce. Otherwise the invoice would
// be marked paid by a transaction that never confirms.
bool canConfirm(const core::Blockchain& chain, const core::Mempool& pool,
                const core::Transaction& tx) {
  // Only an exact match passes. With the account's nonce at 4, a payment with nonce 3 or 5 is
  // refused.
  if (chain.Account(tx.from).nonce != tx.nonce) return false;
  const std::string id = tx.ID();
  // The same transaction already in the pool (equal ID) does not block itself, so a payment that
  // was pooled first still counts. Any other pooled transaction with the same sender and nonce
  // does block it. Each payment scans every pooled transaction.
  for (const core::TxPtr& other : pool.All()) {
    if (other->from == tx.from && other->nonce == tx.nonce && other->ID() != id) return false;
  }
  return true;
}

// One object serves every service route. It holds the shared references and the mutex that
// serialises invoice payments, and it lives as long as any route bound to it.
class ServiceHandlers {
 public:
  explicit ServiceHandlers(ServiceRefs refs) : s_(std::move(refs)) {}

  void handleTagResolve(httpx::ResponseWriter& w, httpx::Request& r) {
    std::optional<nameservice::TagRecord> rec = s_.Tags->Resolve(r.Query("tag"));
    // A miss in Resolve is 404 here, while the reverse lookup answers 200.
    if (!rec) return writeErr(w, 404, "tag not found");
    base::JsonWriter j;
    j.BeginObject().Key("record");
    nameservice::WriteJson(j, *rec);
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleTagReverse(httpx::ResponseWriter& w, httpx::Request& r) {
    std::optional<std::string> tag = s_.Tags->Reverse(r.Query("address"));
    base::JsonWriter j;
    j.BeginObject().Key("tag");
    // A missing tag is written as JSON null under "tag" with status 200, so clients test for null
    // rather than for an error status.
    if (tag) {
      j.String(*tag);
    } else {
      j.Null();
    }
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleTagRegister(httpx::ResponseWriter& w, httpx::Request& r) {
    tagRegisterRequest req;
    if (!decodeJSON(w, r, req, readTagRegister)) return;
    auto rec = s_.Tags->Register(req.Tag, req.Signed);
    // Register returns a Result, and its error message goes back as it is, with 400.
    if (!rec) return writeErr(w, 400, rec.error().message());
    base::JsonWriter j;
    j.BeginObject().Key("record");
    nameservice::WriteJson(j, *rec);
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleEscrowCreate(httpx::ResponseWriter& w, httpx::Request& r) {
    escrow::CreateInput in;
    if (!decodeJSON(w, r, in, escrow::ReadCreateInput)) return;
    // Create's Result goes through replyEscrow, which turns an error into 400 with the service's
    // message.
    replyEscrow(w, s_.Escrow->Create(in));
  }

  void handleEscrowList(httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string address = r.Query("address");
    // The address is required here, so an empty query is refused before ListFor is called.
    if (address.empty()) return writeErr(w, 400, "missing address parameter");
    base::JsonWriter j;
    j.BeginObject().Key("escrows");
    escrow::WriteJson(j, s_.Escrow->ListFor(address));
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleEscrowGet(httpx::ResponseWriter& w, httpx::Request& r) {
    std::optional<escrow::Escrow> e = s_.Escrow->Get(r.Query("id"));
    if (!e) return writeErr(w, 404, "escrow not found");
    // The escrow that was found is wrapped into a Result for replyEscrow, which then takes its
    // success branch.
    replyEscrow(w, std::move(*e));
  }

  void handleEscrowAction(httpx::ResponseWriter& w, httpx::Request& r) {
    escrowActionRequest req;
    if (!decodeJSON(w, r, req, readEscrowAction)) return;
    escrow::Service& book = *s_.Escrow;
    // Actions are matched exactly and case-sensitively. "fund" ignores the note, and the other
    // three pass it on. The action is checked only after the body has decoded, so a malformed body
    // answers "invalid json" first, whatever its action.
    if (req.Action == "fund") return replyEscrow(w, book.Fund(req.ID, req.Signed));
    if (req.Action == "release") return replyEscrow(w, book.Release(req.ID, req.Signed, req.Note));
    if (req.Action == "refund") return replyEscrow(w, book.Refund(req.ID, req.Signed, req.Note));
    if (req.Action == "dispute") return replyEscrow(w, book.Dispute(req.ID, req.Signed, req.Note));
    writeErr(w, 400, "unknown action");
  }

  void handleMerchantRegister(httpx::ResponseWriter& w, httpx::Request& r) {
    merchantRegisterRequest req;
    if (!decodeJSON(w, r, req, readMerchantRegister)) return;
    // Registration reads no API key from the request.
    auto m = s_.Merchant->RegisterMerchant(req.Name, req.PayoutAddress, req.WebhookURL);
    if (!m) return writeErr(w, 400, m.error().message());
    replyMerchant(w, *m);
  }

  void handleMerchantGet(httpx::ResponseWriter& w, httpx::Request& r) {
    std::optional<merchant::Merchant> m = s_.Merchant->GetMerchant(r.Query("id"));
    if (!m) return writeErr(w, 404, "merchant not found");
    replyMerchant(w, *m);
  }

  void handleInvoiceCreate(httpx::ResponseWriter& w, httpx::Request& r) {
    merchant::CreateInvoiceInput in;
    if (!decodeJSON(w, r, in, merchant::ReadCreateInvoiceInput)) return;
    // The key is only extracted here. The merchant service decides whether it is valid, and the
    // text of its error decides whether the reply is 401.
    auto inv = s_.Merchant->CreateInvoice(apiKeyFromRequest(r, s_.TokenSet), in);
    if (!inv) {
      const std::string& msg = inv.error().message();
      // Only an error whose text equals kInvalidAPIKey maps to 401. Every other failure, input
      // errors included, is 400.
      return writeErr(w, msg == kInvalidAPIKey ? 401 : 400, msg);
    }
    replyInvoice(w, *inv);
  }

  void handleInvoiceGet(httpx::ResponseWriter& w, httpx::Request& r) {
    // Looking up one invoice by id needs no key, unlike listing a merchant's invoices.
    std::optional<merchant::Invoice> inv = s_.Merchant->GetInvoice(r.Query("id"));
    if (!inv) return writeErr(w, 404, "invoice not found");
    replyInvoice(w, *inv);
  }

  void handleInvoiceList(httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string merchant_id = r.Query("merchantId");
    if (merchant_id.empty()) return writeErr(w, 400, "missing merchantId parameter");
    // A merchant's orders, amounts and payers are its own business.
    if (!s_.Merchant->HoldsAPIKey(merchant_id, apiKeyFromRequest(r, s_.TokenSet))) {
      return writeErr(w, 401, kInvalidAPIKey);
    }
    base::JsonWriter j;
    j.BeginObject().Key("invoices");
    // Listing runs only after the key check has passed for this merchant id.
    merchant::WriteJson(j, s_.Merchant->ListInvoices(merchant_id));
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleInvoicePay(httpx::ResponseWriter& w, httpx::Request& r) {
    invoicePayRequest req;
    if (!decodeJSON(w, r, req, readInvoicePay)) return;
    // payInvoice makes the decision. The txid in the reply comes from the paid invoice's TxID, not
    // from the request.
    base::Result<merchant::Invoice> paid = payInvoice(req);
    if (!paid) return writeErr(w, 400, paid.error().message());
    base::JsonWriter j;
    j.BeginObject().Key("invoice");
    merchant::WriteJson(j, *paid);
    j.Key("txid").String(paid->TxID);
    j.EndObject();
    writeJSON(w, 200, j);
  }

 private:
  // The lock is held until PayInvoice returns, so the status check, the nonce check and the
  // payment form one step with respect to other payments made through this object.
  base::Result<merchant::Invoice> payInvoice(const invoicePayRequest& req) {
    // One payment at a time, so that two payments cannot both pass the check with the same
    // nonce before either reaches the mempool.
    std::lock_guard lock(paying_);
    // Unknown, paid and expired invoices get the service's own answers; a paid one comes back
    // unchanged whatever the transaction.
    std::optional<merchant::Invoice> inv = s_.Merchant->GetInvoice(req.InvoiceID);
    // Only a pending invoice is checked against the chain and the pool. A missing invoice skips
    // the check and gets PayInvoice's own error.
    if (inv && inv->Status == merchant::InvoiceStatus::kPending &&
        !canConfirm(*s_.Chain, *s_.Mempool, req.Tx)) {
      return Fail("merchant: payment cannot confirm");
    }
    return s_.Merchant->PayInvoice(req.InvoiceID, req.Tx);
  }

  // Shared by create, get and the four actions. This reply turns every service error into 400,
  // never 404.
  static void replyEscrow(httpx::ResponseWriter& w, const base::Result<escrow::Escrow>& e) {
    if (!e) return writeErr(w, 400, e.error().message());
    base::JsonWriter j;
    j.BeginObject().Key("escrow");
    escrow::WriteJson(j, *e);
    j.EndObject();
    writeJSON(w, 200, j);
  }

  static void replyMerchant(httpx::ResponseWriter& w, const merchant::Merchant& m) {
    base::JsonWriter j;
    j.BeginObject().Key("merchant");
    merchant::WriteJson(j, m);
    j.EndObject();
    writeJSON(w, 200, j);
  }

  static void replyInvoice(httpx::ResponseWriter& w, const merchant::Invoice& inv) {
    base::JsonWriter j;
    j.BeginObject().Key("invoice");
    merchant::WriteJson(j, inv);
    j.EndObject();
    writeJSON(w, 200, j);
  }

  // The references given to RegisterServiceRoutes. Chain and Mempool are raw pointers, and only
  // payInvoice reads them.
  ServiceRefs s_;
  // Serialises payInvoice and nothing else. The read routes take no lock here.
  std::mutex paying_;
};

}  // namespace

void RegisterServiceRoutes(httpx::Router& router, ServiceRefs refs) {
  // Contracts and Lists are copied out before refs is moved into the handler object, because the
  // contract routes are registered separately and refs is left moved-from.
  std::shared_ptr<contracts::Registry> contracts = refs.Contracts;
  std::shared_ptr<ListReplies> lists = refs.Lists;
  // Each bound handler keeps its own copy of this shared_ptr, so the object outlives this function
  // for as long as the router keeps its routes.
  auto h = std::make_shared<ServiceHandlers>(std::move(refs));
  // The lambda borrows h by reference only while routes are being registered. bindHandler copies
  // the pointer into each handler.
  auto route = [&h](auto method) { return bindHandler(h, method); };
  router.Handle("/tag/resolve", route(&ServiceHandlers::handleTagResolve));
  router.Handle("/tag/reverse", route(&ServiceHandlers::handleTagReverse));
  router.Handle("/tag/register", route(&ServiceHandlers::handleTagRegister));
  router.Handle("/escrow/create", route(&ServiceHandlers::handleEscrowCreate));
  router.Handle("/escrow/list", route(&ServiceHandlers::handleEscrowList));
  router.Handle("/escrow/get", route(&ServiceHandlers::handleEscrowGet));
  router.Handle("/escrow/action", route(&ServiceHandlers::handleEscrowAction));
  router.Handle("/merchant/register", route(&ServiceHandlers::handleMerchantRegister));
  router.Handle("/merchant/get", route(&ServiceHandlers::handleMerchantGet));
  router.Handle("/merchant/invoice/create", route(&ServiceHandlers::handleInvoiceCreate));
  router.Handle("/merchant/invoice/get", route(&ServiceHandlers::handleInvoiceGet));
  router.Handle("/merchant/invoices", route(&ServiceHandlers::handleInvoiceList));
  router.Handle("/merchant/invoice/pay", route(&ServiceHandlers::handleInvoicePay));
  // The contract and light-time routes are registered after all the service routes.
  registerContractRoutes(router, std::move(contracts), std::move(lists));
}

}  // namespace zelk::node
