// The merchant service: shops register a payout address (and optionally a webhook URL), get a
// secret API key, create invoices that expire after an hour, and are paid by transactions that
// the service checks against the invoice and submits through the node. Everything lives in
// memory and is gone at restart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "core/transaction.h"

namespace zelk::merchant {

struct Merchant {
  std::string ID;  // "mer_" and 24 lower-case hexadecimal characters
  std::string Name;
  std::string PayoutAddress;
  std::string APIKey;      // only in the reply to the registration
  std::string WebhookURL;  // empty for none
  int64_t CreatedAt = 0;   // Unix milliseconds, like the other times

  bool operator==(const Merchant&) const = default;
};

// Paid and expired are final.
enum class InvoiceStatus { kPending, kPaid, kExpired };

// "pending", "paid" or "expired".
std::string_view StatusText(InvoiceStatus s);

inline constexpr int64_t kInvoiceLifetimeMillis = 3'600'000;

struct Invoice {
  std::string ID;  // "inv_" and 24 lower-case hexadecimal characters
  std::string MerchantID;
  std::string MerchantName;
  std::string PayoutAddress;
  uint64_t Amount = 0;  // flux, above 0
  std::string Memo;
  std::string OrderRef;
  std::string RedirectURL;  // kept for the merchant, never used here
  InvoiceStatus Status = InvoiceStatus::kPending;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;  // CreatedAt + one hour
  int64_t PaidAt = 0;     // 0 until paid
  std::string TxID;
  std::string PayerAddress;

  bool operator==(const Invoice&) const = default;
};

struct CreateInvoiceInput {
  uint64_t Amount = 0;
  std::string Memo;
  std::string OrderRef;
  std::string RedirectURL;
};

// Admits a payment to the network: the node's transaction submission.
using SubmitFunc = std::function<base::Status(const core::Transaction&)>;

// Judges one resolved webhook target, "IP:port" ("[IPv6]:port"), before it is connected.
using DialGuard = std::function<base::Status(std::string_view address)>;

// Runs a task on a thread of its own; may throw std::system_error when no thread can be had.
using Spawner = std::function<void(std::function<void()>)>;

// Seams for tests; production leaves every member empty.
struct Options {
  base::Clock clock;     // the system clock when empty
  DialGuard dial_guard;  // CheckDialTarget when empty
  Spawner spawn;         // a detached std::thread when empty
};

class Service {
 public:
  // Without a submission function payments are recorded without being submitted. An empty
  // webhook secret sends webhooks unsigned.
  Service(SubmitFunc submit, std::string webhook_secret, Options options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Checks, in order: "merchant: name required" (blank after trimming),
  // "merchant: invalid payout address", then the webhook URL check. The name and URL are
  // stored trimmed; a URL of white space means no webhook. The reply carries the API key.
  base::Result<Merchant> RegisterMerchant(std::string_view name, std::string_view payout_address,
                                          std::string_view webhook_url);

  // Without its API key.
  std::optional<Merchant> GetMerchant(std::string_view id) const;

  // "merchant: invalid API key" when no merchant has the key, then
  // "merchant: amount must be positive". The texts are kept as given.
  base::Result<Invoice> CreateInvoice(std::string_view api_key, const CreateInvoiceInput& in);

  // An overdue pending invoice is marked expired (and stored so) before it is returned.
  std::optional<Invoice> GetInvoice(std::string_view id);

  // The merchant's invoices with their stored statuses, in no defined order.
  std::vector<Invoice> ListInvoices(std::string_view merchant_id) const;

  // True when `api_key` is the key of merchant `merchant_id` (compared in constant time).
  bool HoldsAPIKey(std::string_view merchant_id, std::string_view api_key) const;

  // Checks the transaction against the invoice, submits it and records the payment, then sends
  // the merchant's webhook on a thread of its own. Paying a paid invoice returns it unchanged
  // and submits nothing. Errors, in order: "merchant: invoice not found",
  // "merchant: invoice payment in progress" (another payment of it is being submitted),
  // "merchant: invoice is <status>", "merchant: payment must be a plain transfer",
  // "merchant: payment recipient does not match invoice",
  // "merchant: payment amount is less than invoice amount", and
  // "merchant: payment rejected: <cause>" when the submission refuses it; an invoice whose
  // payment failed stays payable.
  base::Result<Invoice> PayInvoice(std::string_view id, const core::Transaction& tx);

 private:
  struct Stored {
    Merchant record;  // without its API key
    base::Hash32 key_hash;
  };

  const Stored* merchantByAPIKey(std::string_view api_key) const;
  void expireIfOverdue(Invoice& inv) const;
  void fireWebhook(const std::string& url, const Invoice& inv) const;

  mutable base::RWLock mu_;
  std::map<std::string, Stored, std::less<>> merchants_;
  std::map<std::string, Invoice, std::less<>> invoices_;
  // Invoices whose payment is being submitted right now.
  std::set<std::string, std::less<>> paying_;
  SubmitFunc submit_;
  std::string webhook_secret_;
  base::Clock clock_;
  DialGuard dial_guard_;
  Spawner spawn_;
};

std::unique_ptr<Service> New(SubmitFunc submit, std::string webhook_secret);

// Members in field order; "apiKey" and "webhookUrl" left out when empty.
void WriteJson(base::JsonWriter& w, const Merchant& m);
// Members in field order; "orderRef", "redirectUrl", "txid", "payerAddress" left out when
// empty and "paidAt" when 0.
void WriteJson(base::JsonWriter& w, const Invoice& inv);
// A list of invoices; an empty list is written as null.
void WriteJson(base::JsonWriter& w, const std::vector<Invoice>& list);

// Members "amount", "memo", "orderRef", "redirectUrl" read at the cursor by Go's decoding
// rules: names match exactly or else without regard to case, unknown members are skipped,
// absent or null members stay as they were, null leaves out unchanged.
base::Status ReadCreateInvoiceInput(base::JsonIn& in, CreateInvoiceInput& out);

}  // namespace zelk::merchant
