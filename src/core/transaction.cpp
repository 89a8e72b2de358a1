/*
 * Turns a transaction into signing bytes, hashes and JSON and back, and checks it without chain
 * state. SigningHash of signingBytes is what Sign has the wallet sign and what
 * verifyKeyAndSignature checks. Hash and ID add the signature text, so the ID is fixed only once
 * the transaction is signed. Verify passes a coinbase, then applies the payment rules or
 * verifyOp's per-kind rules, both ending in the key and signature check. WriteJson and
 * ReadTransaction are the JSON pair.
 */
#include "core/transaction.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json_in.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "core/reward.h"
#include "wallet/keys.h"
#include "zelkscript/canonical.h"

namespace zelk::core {
namespace {

using base::Fail;
using base::Status;

void writeUint64(base::Bytes& out, uint64_t v) {
  // Big-endian: 258 becomes 00 00 00 00 00 00 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Status verifyAmounts(uint64_t amount, uint64_t fee) {
  const uint64_t max = MaxSupply();
  if (amount > max || fee > max) return Fail("core: amount or fee exceeds maximum supply");
  // Both are at most the maximum supply, far below 2^63, so the sum cannot wrap.
  if (amount + fee > max) return Fail("core: amount + fee overflows");
  return {};
}


}  // namespace

void writeString(base::Bytes& out, std::string_view text) {
  // The prefix keeps texts apart: "ab" then "c" and "a" then "bc" give different bytes.
  writeUint64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

base::Bytes Transaction::signingBytes() const {
  base::Bytes out;
  // A size hint only: seven 8-byte prefixes and integers plus the three texts, and for an
  // operation three more prefixes and some room for its contents.
  out.reserve(7 * 8 + from.size() + to.size() + pub_key.size() + (op ? 3 * 8 + 64 : 0));
  writeString(out, from);
  writeString(out, to);
  writeUint64(out, amount);
  writeUint64(out, fee);
  writeUint64(out, nonce);
  // A negative timestamp goes in as two's complement.
  writeUint64(out, static_cast<uint64_t>(timestamp));
  writeString(out, pub_key);
  if (op) {
    writeString(out, op->kind);
    writeString(out, op->contract_id);
    writeString(out, op->ref);
    if (op->spec) {
      // A specification that cannot be canonicalised is simply not covered.
      if (auto canonical = zelkscript::CanonicalJSON(*op->spec)) writeString(out, *canonical);
    }
  }
  return out;
}

base::Hash32 Transaction::SigningHash() const { return base::DoubleSha256(signingBytes()); }

base::Hash32 Transaction::Hash() const {
  base::Bytes bytes = signingBytes();
  // The signature goes in as its hex text, not decoded bytes, so its spelling changes the ID.
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  return base::DoubleSha256(bytes);
}

std::string Transaction::ID() const { return base::HexEncode(Hash()); }

Status Transaction::Sign(const wallet::Wallet& w) {
  // Checked first, so the wallet never signs for another sender.
  if (w.Address() != from) return Fail("core: wallet does not match transaction sender");
  // pub_key is in the signing bytes, so it is set before SigningHash; if signing fails, pub_key
  // stays changed while signature keeps its old value.
  pub_key = w.PublicKeyHex();
  auto sig = w.Sign(SigningHash());
  if (!sig) return Fail(sig.error());
  signature = base::HexEncode(*sig);
  return {};
}

Status Transaction::Verify() const {
  // A coinbase skips every check, length limits included.
  if (IsCoinbase()) return {};
  if (from.size() > kMaxAddressField || to.size() > kMaxAddressField ||
      pub_key.size() > kMaxKeyField || signature.size() > kMaxKeyField) {
    return Fail("core: transaction field exceeds length limit");
  }
  // Operations skip the differing-addresses and recipient checks below.
  if (op) return verifyOp();
  // Zero is refused here, as verifyAmounts only bounds from above.
  if (amount == 0) return Fail("core: transaction amount must be positive");
  if (auto st = verifyAmounts(amount, fee); !st) return st;
  if (from == to) return Fail("core: sender and recipient must differ");
  if (!wallet::ValidateAddress(to)) {
    return Fail(fmt::format("core: invalid recipient address {}", base::GoQuote(to)));
  }
  return verifyKeyAndSignature();
}

Status Transaction::verifyOp() const {
  const std::string& kind = op->kind;
  // Only fund needs a positive amount; the other kinds must carry zero, deploy needs a spec, and
  // all but deploy name a contract.
  if (kind == "fund") {
    if (op->contract_id.empty()) return Fail("core: fund op requires a contractId");
    if (amount == 0) return Fail("core: fund op amount must be positive");
  } else if (kind == "deploy") {
    if (!op->spec) return Fail("core: deploy op requires a spec");
    if (amount != 0) return Fail("core: deploy op must have zero amount");
  } else if (kind == "oracle") {
    if (op->contract_id.empty()) return Fail("core: oracle op requires a contractId");
    if (op->ref.empty()) return Fail("core: oracle op requires a ref");
    if (amount != 0) return Fail("core: oracle op must have zero amount");
  } else if (kind == "approve" || kind == "invoke") {
    if (op->contract_id.empty()) return Fail("core: op requires a contractId");
    if (amount != 0) return Fail("core: approve/invoke op must have zero amount");
  } else {
    return Fail(fmt::format("core: unknown contract op {}", base::GoQuote(kind)));
  }
  // The fee is bounded for every kind.
  if (auto st = verifyAmounts(amount, fee); !st) return st;
  return verifyKeyAndSignature();
}

// Key and signature must be in their one lower-case form: the ID covers both texts, so any
// other spelling of a valid signature would give the same payment a new ID.
Status Transaction::verifyKeyAndSignature() const {
  if (!wallet::ValidateAddress(from)) {
    return Fail(fmt::format("core: invalid sender address {}", base::GoQuote(from)));
  }
  // 66 digits are the 33 bytes of a compressed key.
  if (!pub_key.empty() && !base::IsLowerHex(pub_key, 66)) return Fail("core: malformed public key");
  auto key = base::HexDecode(pub_key);
  if (!key) return Fail("core: malformed public key");
  // Binds the key to the sender, so a valid signature under any other key is refused.
  if (wallet::AddressFromPubKey(*key) != from) {
    return Fail("core: public key does not match sender address");
  }
  // 128 digits: the 64 bytes of r then s.
  if (!base::IsLowerHex(signature, 128)) return Fail("core: malformed signature");
  auto sig = base::HexDecode(signature);
  if (!sig) return Fail("core: malformed signature");
  if (!wallet::Verify(*key, SigningHash(), *sig)) return Fail("core: invalid signature");
  return {};
}

void WriteJson(base::JsonWriter& w, const ContractOp& op) {
  w.BeginObject();
  w.Key("kind").String(op.kind);
  // Empty members are left out; read back into a fresh ContractOp they stay empty, as missing
  // members keep their values.
  if (!op.contract_id.empty()) w.Key("contractId").String(op.contract_id);
  if (op.spec) {
    w.Key("spec");
    zelkscript::WriteJson(w, *op.spec);
  }
  if (!op.ref.empty()) w.Key("ref").String(op.ref);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Transaction& tx) {
  w.BeginObject();
  w.Key("from").String(tx.from);
  w.Key("to").String(tx.to);
  w.Key("amount").Uint(tx.amount);
  w.Key("fee").Uint(tx.fee);
  w.Key("nonce").Uint(tx.nonce);
  w.Key("timestamp").Int(tx.timestamp);
  w.Key("pubkey").String(tx.pub_key);
  w.Key("signature").String(tx.signature);
  if (tx.op) {
    w.Key("op");
    WriteJson(w, *tx.op);
  }
  w.EndObject();
}

std::string ToJson(const Transaction& tx) {
  base::JsonWriter w;
  WriteJson(w, tx);
  return w.Take();
}

Status ReadContractOp(base::JsonIn& in, ContractOp& op) {
  return base::ReadJsonObject(
      in, "op", "core.ContractOp", {"kind", "contractId", "spec", "ref"}, [&](int f) -> Status {
        switch (f) {
          // Case numbers follow the name list; the default is index 3, "ref".
          case 0: return base::ReadJsonString(in, "kind", op.kind);
          case 1: return base::ReadJsonString(in, "contractId", op.contract_id);
          case 2:
            if (in.ReadNull()) {
              op.spec.reset();
              return {};
            }
            // An existing spec is read into in place.
            if (!op.spec) op.spec.emplace();
            return zelkscript::ReadSpec(in, *op.spec);
          default: return base::ReadJsonString(in, "ref", op.ref);
        }
      });
}

Status ReadTransaction(base::JsonIn& in, std::string_view field, Transaction& tx) {
  return base::ReadJsonObject(
      in, field, "core.Transaction",
      {"from", "to", "amount", "fee", "nonce", "timestamp", "pubkey", "signature", "op"},
      [&](int f) -> Status {
        switch (f) {
          case 0: return base::ReadJsonString(in, "from", tx.from);
          case 1: return base::ReadJsonString(in, "to", tx.to);
          case 2: return base::ReadJsonUint64(in, "amount", tx.amount);
          case 3: return base::ReadJsonUint64(in, "fee", tx.fee);
          case 4: return base::ReadJsonUint64(in, "nonce", tx.nonce);
          case 5: return base::ReadJsonInt64(in, "timestamp", tx.timestamp);
          case 6: return base::ReadJsonString(in, "pubkey", tx.pub_key);
          case 7: return base::ReadJsonString(in, "signature", tx.signature);
          // Index 8, "op": null clears it, and anything else is read into the existing or a new
          // operation.
          default:
            if (in.ReadNull()) {
              tx.op.reset();
              return {};
            }
            if (!tx.op) tx.op.emplace();
            return ReadContractOp(in, *tx.op);
        }
      });
}

base::Result<Transaction> TransactionFromFirstJson(std::string_view text) {
  return base::DecodeFirstJson(text, [](base::JsonIn& in) -> base::Result<Transaction> {
    Transaction tx;
    // An empty field name, as the top-level value belongs to no member.
    if (Status st = ReadTransaction(in, "", tx); !st) return Fail(st.error());
    return tx;
  });
}

}  // namespace zelk::core
