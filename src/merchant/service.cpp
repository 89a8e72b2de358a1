#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/hash.h"
#include "base/hex.h"
#include "base/text.h"
#include "merchant/merchant.h"
#include "merchant/webhook.h"
#include "wallet/keys.h"

namespace zelk::merchant {

using base::Fail;

namespace {

// Eight lower-case characters that mark a text as a merchant API key.
constexpr std::string_view kAPIKeyMarker = "zelk_mk_";

base::Result<std::string> randHex12() {
  std::array<uint8_t, 12> raw;
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail("merchant: secure random source failed");
  }
  return base::HexEncode(raw);
}

// The prefix, "_" and 12 random bytes in lower-case hexadecimal.
base::Result<std::string> newID(std::string_view prefix) {
  auto hex = randHex12();
  if (!hex) return hex;
  return std::string(prefix) + "_" + *hex;
}

void spawnDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace

std::string_view StatusText(InvoiceStatus s) {
  switch (s) {
    case InvoiceStatus::kPending:
      return "pending";
    case InvoiceStatus::kPaid:
      return "paid";
    case InvoiceStatus::kExpired:
      return "expired";
  }
  return "";
}

Service::Service(SubmitFunc submit, std::string webhook_secret, Options options)
    : submit_(std::move(submit)),
      webhook_secret_(std::move(webhook_secret)),
      clock_(options.clock ? std::move(options.clock) : base::Clock(base::NowMillis)),
      dial_guard_(options.dial_guard ? std::move(options.dial_guard) : DialGuard(CheckDialTarget)),
      spawn_(options.spawn ? std::move(options.spawn) : Spawner(spawnDetached)) {}

std::unique_ptr<Service> New(SubmitFunc submit, std::string webhook_secret) {
  return std::make_unique<Service>(std::move(submit), std::move(webhook_secret));
}

base::Result<Merchant> Service::RegisterMerchant(std::string_view name,
                                                 std::string_view payout_address,
                                                 std::string_view webhook_url) {
  std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return Fail("merchant: name required");
  if (!wallet::ValidateAddress(payout_address)) return Fail("merchant: invalid payout address");
  if (auto st = validateWebhookURL(webhook_url); !st) return Fail(st.error());

  auto id = newID("mer");
  if (!id) return Fail(id.error());
  auto key = randHex12();
  if (!key) return Fail(key.error());
  Merchant m;
  m.ID = std::move(*id);
  m.Name = std::move(trimmed);
  m.PayoutAddress = std::string(payout_address);
  m.WebhookURL = base::TrimSpace(webhook_url);
  m.CreatedAt = clock_();
  m.APIKey = std::string(kAPIKeyMarker) + *key;

  // Only a digest of the key is kept: it is enough to recognise the key, and a copy of the
  // service's memory does not hand out working keys.
  Stored stored{m, base::Sha256(m.APIKey)};
  stored.record.APIKey.clear();
  std::unique_lock lock(mu_);
  merchants_.emplace(m.ID, std::move(stored));
  return m;
}

std::optional<Merchant> Service::GetMerchant(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = merchants_.find(id);
  if (it == merchants_.end()) return std::nullopt;
  return it->second.record;
}

const Service::Stored* Service::merchantByAPIKey(std::string_view api_key) const {
  if (api_key.empty()) return nullptr;
  const base::Hash32 want = base::Sha256(api_key);
  // Every merchant is compared in full, without stopping at a match, so the time taken tells
  // nothing about which merchant (if any) holds the key.
  const Stored* found = nullptr;
  for (const auto& [id, m] : merchants_) {
    const bool match = CRYPTO_memcmp(want.data(), m.key_hash.data(), want.size()) == 0;
    found = match ? &m : found;
  }
  return found;
}

bool Service::HoldsAPIKey(std::string_view merchant_id, std::string_view api_key) const {
  if (api_key.empty()) return false;
  const base::Hash32 want = base::Sha256(api_key);
  std::shared_lock lock(mu_);
  auto it = merchants_.find(merchant_id);
  return it != merchants_.end() &&
         CRYPTO_memcmp(want.data(), it->second.key_hash.data(), want.size()) == 0;
}

void Service::expireIfOverdue(Invoice& inv) const {
  if (inv.Status == InvoiceStatus::kPending && inv.ExpiresAt < clock_()) {
    inv.Status = InvoiceStatus::kExpired;
  }
}

base::Result<Invoice> Service::CreateInvoice(std::string_view api_key,
                                             const CreateInvoiceInput& in) {
  std::unique_lock lock(mu_);
  const Stored* m = merchantByAPIKey(api_key);
  if (!m) return Fail("merchant: invalid API key");
  if (in.Amount == 0) return Fail("merchant: amount must be positive");

  const int64_t now = clock_();
  auto id = newID("inv");
  if (!id) return Fail(id.error());
  Invoice inv;
  inv.ID = std::move(*id);
  inv.MerchantID = m->record.ID;
  inv.MerchantName = m->record.Name;
  inv.PayoutAddress = m->record.PayoutAddress;
  inv.Amount = in.Amount;
  inv.Memo = in.Memo;
  inv.OrderRef = in.OrderRef;
  inv.RedirectURL = in.RedirectURL;
  inv.Status = InvoiceStatus::kPending;
  inv.CreatedAt = now;
  inv.ExpiresAt = now + kInvoiceLifetimeMillis;
  invoices_.emplace(inv.ID, inv);
  return inv;
}

std::optional<Invoice> Service::GetInvoice(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = invoices_.find(id);
  if (it == invoices_.end()) return std::nullopt;
  // A payment accepted for submission before the deadline is not overtaken by it.
  if (!paying_.contains(id)) expireIfOverdue(it->second);
  return it->second;
}

std::vector<Invoice> Service::ListInvoices(std::string_view merchant_id) const {
  std::vector<Invoice> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, inv] : invoices_) {
    if (inv.MerchantID == merchant_id) out.push_back(inv);
  }
  return out;
}

base::Result<Invoice> Service::PayInvoice(std::string_view id, const core::Transaction& tx) {
  std::string invoice_id;
  {
    std::unique_lock lock(mu_);
    auto it = invoices_.find(id);
    if (it == invoices_.end()) return Fail("merchant: invoice not found");
    Invoice& inv = it->second;
    // A repeated payment request is answered with the paid invoice; nothing is submitted.
    if (inv.Status == InvoiceStatus::kPaid) return inv;
    // At most one payment of an invoice is ever submitted.
    if (paying_.contains(id)) return Fail("merchant: invoice payment in progress");
    expireIfOverdue(inv);
    if (inv.Status != InvoiceStatus::kPending) {
      return Fail("merchant: invoice is " + std::string(StatusText(inv.Status)));
    }
    // A contract operation sends the amount into a contract, not to the payout address.
    if (tx.op) return Fail("merchant: payment must be a plain transfer");
    if (tx.to != inv.PayoutAddress)
      return Fail("merchant: payment recipient does not match invoice");
    if (tx.amount < inv.Amount) {
      return Fail("merchant: payment amount is less than invoice amount");
    }
    invoice_id = it->first;
    paying_.insert(invoice_id);
  }

  // The submission takes the mempool's lock and writes to peers: not under our lock.
  if (submit_) {
    if (auto st = submit_(tx); !st) {
      std::unique_lock lock(mu_);
      paying_.erase(invoice_id);
      return base::Wrap("merchant: payment rejected", st.error());
    }
  }

  Invoice copy;
  std::string webhook_url;
  {
    std::unique_lock lock(mu_);
    paying_.erase(invoice_id);
    Invoice& inv = invoices_.at(invoice_id);
    inv.Status = InvoiceStatus::kPaid;
    inv.PaidAt = clock_();
    inv.TxID = tx.ID();
    inv.PayerAddress = tx.from;
    if (auto m = merchants_.find(inv.MerchantID); m != merchants_.end()) {
      webhook_url = m->second.record.WebhookURL;
    }
    copy = inv;
  }
  if (!webhook_url.empty()) fireWebhook(webhook_url, copy);
  return copy;
}

void Service::fireWebhook(const std::string& url, const Invoice& inv) const {
  // The thread owns copies of everything it reads, so it may outlive the service.
  std::string body = WebhookBody(inv);
  std::string signature =
      webhook_secret_.empty() ? std::string() : WebhookSignature(webhook_secret_, body);
  auto task = [url, body = std::move(body), signature = std::move(signature), guard = dial_guard_] {
    sendWebhook(url, body, signature, guard);
  };
  try {
    spawn_(std::move(task));
  } catch (const std::system_error&) {
    // No thread to be had: the webhook is dropped like a failed delivery.
  }
}

}  // namespace zelk::merchant
