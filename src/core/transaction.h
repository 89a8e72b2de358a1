// Transactions: payments and contract operations, their JSON form, signing bytes, hashes and
// the stateless checks that give a transaction its authority.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


#include "base/bytes.h"
#include "base/result.h"
#include "zelkscript/spec.h"

namespace zelk::base {
class JsonWriter;
}
namespace zelk::wallet {
class Wallet;
}

namespace zelk::base {
class JsonIn;
class JsonWriter;
}  // namespace zelk::base

namespace zelk::core {

// The sender text that marks a block's coinbase, compared byte for byte.
inline constexpr std::string_view kCoinbaseSender = "ZELK_COINBASE";
// Longest From/To and PubKey/Signature texts, in bytes.
inline constexpr size_t kMaxAddressField = 128;
inline constexpr size_t kMaxKeyField = 512;

// A contract operation carried by a transaction: "fund", "deploy", "approve", "invoke" or
// "oracle".
struct ContractOp {
  std::string kind;
  std::string contract_id;                       // "contractId", left out when empty
  std::optional<zelkscript::ContractSpec> spec;  // "spec", left out when absent
  std::string ref;                               // "ref", left out when empty

  bool operator==(const ContractOp&) const = default;
};

// Owned by whoever built or decoded it until it enters the mempool or a block; shared and
// never changed afterwards.
struct Transaction {
  std::string from;  // a sender address or kCoinbaseSender
  std::string to;
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint64_t nonce = 0;     // the sender's account nonce; a coinbase's block height
  int64_t timestamp = 0;  // Unix seconds; never checked
  std::string pub_key;    // "pubkey": 66 lower-case hex digits of the compressed key
  std::string signature;  // 128 lower-case hex digits of r then s
  std::optional<ContractOp> op;  // "op", left out when absent

  bool operator==(const Transaction&) const = default;

  bool IsCoinbase() const { return from == kCoinbaseSender; }

  // The bytes that are signed: length-prefixed texts and big-endian integers, then the
  // operation's kind, contract ID, ref and canonical specification when an operation is
  // present. Internal to the chain core.
  base::Bytes signingBytes() const;
  // Double SHA-256 of the signing bytes: the digest that is signed.
  base::Hash32 SigningHash() const;
  // Double SHA-256 of the signing bytes followed by the signature text.
  base::Hash32 Hash() const;
  // Lower-case hexadecimal of Hash: the transaction's identity everywhere.
  std::string ID() const;

  // Fills pub_key and signature with the wallet's key; the wallet must be the sender's.
  base::Status Sign(const wallet::Wallet& w);
  // The stateless check: limits, amounts, addresses, key and signature. A coinbase passes.
  base::Status Verify() const;

 private:
  base::Status verifyOp() const;
  base::Status verifyKeyAndSignature() const;
};

// Appends the text's length as 8 bytes big-endian, then its bytes.
void writeString(base::Bytes& out, std::string_view text);

// JSON in field order; "op" and the operation's empty members are left out.
void WriteJson(base::JsonWriter& w, const ContractOp& op);
void WriteJson(base::JsonWriter& w, const Transaction& tx);
// The compact JSON text of one transaction.
std::string ToJson(const Transaction& tx);

// Decoding at the cursor: member names match exactly or else without regard to case, missing
// or null members keep their values, unknown members are skipped, a wrong JSON type or an
// integer out of its field's range is an error, and null leaves the record as it is. field
// names the value in type errors ("" for a value of its own).
base::Status ReadContractOp(base::JsonIn& in, ContractOp& op);
base::Status ReadTransaction(base::JsonIn& in, std::string_view field, Transaction& tx);
// The first JSON value of text as a transaction (what follows it is never read).
base::Result<Transaction> TransactionFromFirstJson(std::string_view text);

}  // namespace zelk::core
