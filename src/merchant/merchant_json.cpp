/*
 * Writes merchants and invoices as JSON objects with camelCase member names, leaving out optional
 * members that are empty or zero. It also reads invoice-creation input by member index.
 */
#include "base/json_in.h"
#include "merchant/merchant.h"

namespace zelk::merchant {

void WriteJson(base::JsonWriter& w, const Merchant& m) {
  w.BeginObject();
  w.Key("id").String(m.ID);
  w.Key("name").String(m.Name);
  w.Key("payoutAddress").String(m.PayoutAddress);
  // Stored records have the key cleared, so merchants returned by GetMerchant are written without
  // "apiKey".
  if (!m.APIKey.empty()) w.Key("apiKey").String(m.APIKey);
  if (!m.WebhookURL.empty()) w.Key("webhookUrl").String(m.WebhookURL);
  w.Key("createdAt").Int(m.CreatedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Invoice& inv) {
  w.BeginObject();
  w.Key("id").String(inv.ID);
  w.Key("merchantId").String(inv.MerchantID);
  w.Key("merchantName").String(inv.MerchantName);
  w.Key("payoutAddress").String(inv.PayoutAddress);
  w.Key("amount").Uint(inv.Amount);
  w.Key("memo").String(inv.Memo);
  if (!inv.OrderRef.empty()) w.Key("orderRef").String(inv.OrderRef);
  if (!inv.RedirectURL.empty()) w.Key("redirectUrl").String(inv.RedirectURL);
  w.Key("status").String(StatusText(inv.Status));
  w.Key("createdAt").Int(inv.CreatedAt);
  w.Key("expiresAt").Int(inv.ExpiresAt);
  // A PaidAt of 0 means unpaid, so pending and expired invoices have no "paidAt".
  if (inv.PaidAt != 0) w.Key("paidAt").Int(inv.PaidAt);
  if (!inv.TxID.empty()) w.Key("txid").String(inv.TxID);
  if (!inv.PayerAddress.empty()) w.Key("payerAddress").String(inv.PayerAddress);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const std::vector<Invoice>& list) {
  // A merchant with no invoices is written as null, not [].
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Invoice& inv : list) WriteJson(w, inv);
  w.EndArray();
}

base::Status ReadCreateInvoiceInput(base::JsonIn& in, CreateInvoiceInput& out) {
  return base::ReadJsonObject(
      in, "", "merchant.CreateInvoiceInput", {"amount", "memo", "orderRef", "redirectUrl"},
      [&](int f) -> base::Status {
        // f indexes the name list above, with the default branch taking index 3. A zero amount is
        // accepted here; CreateInvoice rejects it.
        switch (f) {
          case 0: return base::ReadJsonUint64(in, "amount", out.Amount);
          case 1: return base::ReadJsonString(in, "memo", out.Memo);
          case 2: return base::ReadJsonString(in, "orderRef", out.OrderRef);
          default: return base::ReadJsonString(in, "redirectUrl", out.RedirectURL);
        }
      });
}

}  // namespace zelk::merchant
