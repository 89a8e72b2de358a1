// The "invoice.paid" webhook: its exact body and signature, the check of a webhook URL at
// registration, and delivery through a client that refuses to connect to loopback, private,
// link-local, multicast and unspecified addresses, so a merchant cannot make the node reach
// into its own host or network.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "merchant/merchant.h"

namespace zelk::merchant {

// {"invoice":{"amount":..,"id":..,"orderRef":..,"paidAt":..,"payerAddress":..,"txid":..},
//  "type":"invoice.paid"} with no white space and no trailing newline.
std::string WebhookBody(const Invoice& inv);

// "sha256=" and the lower-case hexadecimal HMAC-SHA-256 of the body under the secret's bytes.
std::string WebhookSignature(std::string_view secret, std::string_view body);

// Accepts a blank URL (no webhook); otherwise the text as given must parse, as Go's
// net/url.Parse reads it, as a URL with a host ("merchant: invalid webhook URL") whose scheme
// is http or https in any case ("merchant: webhook URL must be http or https"). The port is
// not range-checked and the host's addresses are left to the dial guard.
base::Status validateWebhookURL(std::string_view url);

// The dial guard: refuses "merchant: blocked webhook target <address>" for loopback, private,
// unspecified, link-local and multicast addresses (an IPv4-mapped IPv6 address is judged as
// its IPv4 address) and for a host that is not an IP address; a malformed address is refused
// with the host/port split's error.
base::Status CheckDialTarget(std::string_view address);

// One POST of the body to the URL, synchronously, every connection passing the guard. Every
// failure and every reply status is dropped.
void sendWebhook(const std::string& url, const std::string& body, const std::string& signature,
                 const DialGuard& guard);

}  // namespace zelk::merchant
