/*
 * Pins the transaction encoding and its checks. The tests cover signing bytes, signing hash and ID
 * against independently computed vectors, and how an op and a deploy spec extend the signing
 * bytes. They also cover Sign and Verify, including the order in which Verify reports refusals,
 * the rules for contract ops, and JSON writing and reading. TransactionVerify holds two wallets
 * made from fixed private keys. Transfer builds an unsigned payment from alice to bob and Signed
 * signs it as alice, so each case edits a signed transaction and compares Verify's message.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/hex.h"
#include "base/json_read.h"
#include "base/text.h"
#include "core/reward.h"
#include "core/transaction.h"
#include "wallet/keys.h"
#include "zelkscript/canonical.h"

namespace zelk::core {
namespace {

constexpr char kAddrA[] = "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y";
constexpr char kAddrB[] = "WdpepcweJReNG4cPU9RQBaJ6VaiXzCUi96";

// Vectors from a separate python3 script (hashlib, struct) over the same field values.
constexpr char kPlainSigningBytes[] =
    "0000000000000022576867546f5a4e376f4e775057616e323975437438594578417736686e4665783479"
    "000000000000002257647065706377654a52654e473463505539525142614a36566169587a4355693936"
    "00000000075bcd1500000000000003e80000000000000007fffffffffffffffb00000000000000423032"
    "313131313131313131313131313131313131313131313131313131313131313131313131313131313131"
    "31313131313131313131313131313131313131313131";
constexpr char kPlainSigningHash[] =
    "c14356f1ef4dde91f5dc1e322e8c4991fad7bfd37dc9b45d9e23910b592a0d0c";
constexpr char kPlainID[] = "5c723d6fcbcc823cb0ba4df342cb43711fab6f317c99c36006bae81848016dd6";
constexpr char kOpSigningBytesTail[] =
    "00000000000000066f7261636c65000000000000000363696400000000000000027231";
constexpr char kOpID[] = "fcf715ea83c5a2f4d457ddf81c97eaacc9079a93511e2ddf71e48114c8361985";
constexpr char kCoinbase1ID[] = "cebc19577054e946065c5299bd723b0409f19ce841024ce915861e6351d48d6e";

// The values exercise the encoding: a negative timestamp, plus a key and signature that are
// well-formed hex text of the usual lengths without being a real key or signature.
Transaction FixedTx() {
  Transaction tx;
  tx.from = kAddrA;
  tx.to = kAddrB;
  tx.amount = 123456789;
  tx.fee = 1000;
  tx.nonce = 7;
  tx.timestamp = -5;
  tx.pub_key = "02" + std::string(64, '1');
  for (int i = 0; i < 64; ++i) tx.signature += "ab";
  return tx;
}

TEST(TransactionBytes, SigningBytesHashAndIDMatchIndependentVectors) {
  Transaction tx = FixedTx();
  EXPECT_EQ(base::HexEncode(tx.signingBytes()), kPlainSigningBytes);
  EXPECT_EQ(base::HexEncode(tx.SigningHash()), kPlainSigningHash);
  // The ID differs from the signing hash, and Hash() returns the ID's bytes.
  EXPECT_EQ(tx.ID(), kPlainID);
  EXPECT_EQ(base::HexEncode(tx.Hash()), kPlainID);

  // Clearing `to` and adding an oracle op appends the op's strings to the end of the signing
  // bytes.
  tx.to = "";
  tx.op = ContractOp{.kind = "oracle", .contract_id = "cid", .ref = "r1"};
  std::string bytes = base::HexEncode(tx.signingBytes());
  EXPECT_TRUE(bytes.ends_with(kOpSigningBytesTail)) << bytes;
  EXPECT_EQ(tx.ID(), kOpID);
}

TEST(TransactionBytes, EmptyOpAddsThreeZeroLengths) {
  Transaction plain = FixedTx();
  Transaction with_op = plain;
  with_op.op = ContractOp{};
  base::Bytes a = plain.signingBytes();
  base::Bytes b = with_op.signingBytes();
  // An empty op still adds 24 zero bytes: three empty strings, each written as its 8-byte length
  // (see writeString below). A transaction with an empty op therefore gets a different ID from one
  // with no op.
  ASSERT_EQ(b.size(), a.size() + 24);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  EXPECT_TRUE(std::all_of(b.begin() + a.size(), b.end(), [](uint8_t c) { return c == 0; }));
  EXPECT_NE(plain.ID(), with_op.ID());
}

TEST(TransactionBytes, SpecIsCoveredByItsCanonicalText) {
  Transaction tx = FixedTx();
  zelkscript::ContractSpec spec;
  spec.name = "vesting";
  spec.created_at = 1700000000;
  tx.op = ContractOp{.kind = "deploy", .contract_id = "c", .spec = spec, .ref = "r"};
  auto canonical = zelkscript::CanonicalJSON(spec);
  ASSERT_TRUE(canonical);
  Transaction without_spec = tx;
  without_spec.op->spec.reset();
  base::Bytes expected = without_spec.signingBytes();
  // A deploy spec is signed as its canonical JSON text, written as one more length-prefixed string
  // after the other op fields.
  writeString(expected, *canonical);
  EXPECT_EQ(tx.signingBytes(), expected);
}

TEST(TransactionBytes, CoinbaseHashIsSigningHashAndDependsOnHeightRecipientAmount) {
  Transaction cb = NewCoinbase(kAddrA, 1, 0);
  EXPECT_EQ(cb.ID(), kCoinbase1ID);
  // A coinbase has no signature, so its hash is its signing hash. Its nonce (the height),
  // recipient and amount each change that hash.
  EXPECT_EQ(cb.Hash(), cb.SigningHash());
  Transaction other = cb;
  other.nonce = 2;
  EXPECT_NE(other.ID(), cb.ID());
  other = cb;
  other.to = kAddrB;
  EXPECT_NE(other.ID(), cb.ID());
  other = cb;
  other.amount += 1;
  EXPECT_NE(other.ID(), cb.ID());
}

TEST(TransactionBytes, WriteStringIsLengthThenBytes) {
  base::Bytes out;
  writeString(out, "ab");
  // The length comes first as 8 big-endian bytes, followed by the raw bytes: 2, then "ab".
  EXPECT_EQ(base::HexEncode(out), "00000000000000026162");
}

class TransactionVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed private keys give alice and bob the same addresses and public keys on every run.
    auto w = wallet::FromPrivateKeyHex(
        "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    ASSERT_TRUE(w);
    alice_.emplace(*w);
    auto w2 = wallet::FromPrivateKeyHex("01");
    ASSERT_TRUE(w2);
    bob_.emplace(*w2);
  }

  Transaction Transfer() const {
    Transaction tx;
    tx.from = alice_->Address();
    tx.to = bob_->Address();
    tx.amount = 5000;
    tx.fee = 10;
    tx.nonce = 3;
    tx.timestamp = 1700000100;
    return tx;
  }

  Transaction Signed(Transaction tx) const {
    auto st = tx.Sign(*alice_);
    EXPECT_TRUE(st) << st.error().message();
    return tx;
  }

  static std::string VerifyMessage(const Transaction& tx) {
    auto st = tx.Verify();
    // An empty string means Verify passed.
    return st ? "" : st.error().message();
  }

  std::optional<wallet::Wallet> alice_;
  std::optional<wallet::Wallet> bob_;
};

TEST_F(TransactionVerify, SignFillsKeyAndSignatureInLowerCase) {
  Transaction tx = Signed(Transfer());
  // Sign sets pub_key to the signer's key as 66 lower-case hex characters and signature to 128
  // lower-case hex characters.
  EXPECT_EQ(tx.pub_key, alice_->PublicKeyHex());
  EXPECT_TRUE(base::IsLowerHex(tx.pub_key, 66));
  EXPECT_TRUE(base::IsLowerHex(tx.signature, 128));
  EXPECT_EQ(VerifyMessage(tx), "");
  tx.fee = 0;
  // A fee of 0 is allowed.
  EXPECT_EQ(VerifyMessage(Signed(tx)), "");
}

TEST_F(TransactionVerify, SignWithAnotherWalletChangesNothing) {
  Transaction tx = Transfer();
  // Signing with a wallet whose address isn't `from` fails before any field is written, so the
  // transaction still equals the unsigned one.
  auto st = tx.Sign(*bob_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "core: wallet does not match transaction sender");
  EXPECT_EQ(tx, Transfer());
}

TEST_F(TransactionVerify, CoinbasePassesWhateverItHolds) {
  Transaction cb;
  // Only the exact sender text "ZELK_COINBASE" skips every check. It passes even with a 1000-byte
  // recipient, a uint64-max amount, a non-hex signature and an unknown op. Any other spelling is
  // an ordinary sender.
  cb.from = "ZELK_COINBASE";
  cb.to = std::string(1000, 'x');
  cb.amount = std::numeric_limits<uint64_t>::max();
  cb.signature = "not hex";
  EXPECT_EQ(VerifyMessage(cb), "");
  cb.op = ContractOp{.kind = "bogus"};
  EXPECT_EQ(VerifyMessage(cb), "");

  Transaction lower = Transfer();
  lower.from = "zelk_coinbase";
  EXPECT_EQ(VerifyMessage(lower), "core: invalid sender address \"zelk_coinbase\"");
}

TEST_F(TransactionVerify, RefusalsInStepOrder) {
  const uint64_t max = MaxSupply();
  struct Case {
    const char* name;
    std::function<void(Transaction&)> change;
    std::string message;
  };
  const std::string other_key = bob_->PublicKeyHex();
  // Each case breaks one field of a valid signed transfer, so the message shows which step catches
  // it first. Field lengths are checked first: 128 bytes is the most for from and to, and 512 for
  // signature and key. An invalid op kind isn't reached when a length is already too long.
  std::vector<Case> cases = {
      {"from 128 bytes passes the length step", [](Transaction& t) { t.from = std::string(128, 'x'); },
       "core: invalid sender address \"" + std::string(128, 'x') + "\""},
      {"from 129 bytes", [](Transaction& t) { t.from = std::string(129, 'x'); },
       "core: transaction field exceeds length limit"},
      {"to 129 bytes", [](Transaction& t) { t.to = std::string(129, 'x'); },
       "core: transaction field exceeds length limit"},
      {"signature 513 bytes", [](Transaction& t) { t.signature = std::string(513, 'a'); },
       "core: transaction field exceeds length limit"},
      {"pubkey 513 bytes, with an op", [](Transaction& t) {
         t.pub_key = std::string(513, 'a');
         t.op = ContractOp{.kind = "Fund"};
       },
       "core: transaction field exceeds length limit"},
      {"amount 0", [](Transaction& t) { t.amount = 0; }, "core: transaction amount must be positive"},
      {"amount above supply", [](Transaction& t) { t.amount = std::numeric_limits<uint64_t>::max(); },
       "core: amount or fee exceeds maximum supply"},
      {"fee above supply", [max](Transaction& t) { t.fee = max + 1; },
       "core: amount or fee exceeds maximum supply"},
      {"amount at supply plus fee 1", [max](Transaction& t) {
         // amount = max passes the supply check on its own. But amount + fee = max + 1 exceeds the
         // maximum supply, which is reported as an overflow.
         t.amount = max;
         t.fee = 1;
       },
       "core: amount + fee overflows"},
      {"sender is recipient", [](Transaction& t) { t.to = t.from; },
       "core: sender and recipient must differ"},
      {"bad recipient", [](Transaction& t) { t.to = "x\"y\n"; },
       "core: invalid recipient address \"x\\\"y\\n\""},
      {"bad sender", [](Transaction& t) { t.from = "nope"; }, "core: invalid sender address \"nope\""},
      {"pubkey not hex", [](Transaction& t) { t.pub_key[5] = 'g'; }, "core: malformed public key"},
      {"pubkey odd length", [](Transaction& t) { t.pub_key.pop_back(); }, "core: malformed public key"},
      {"pubkey upper case", [](Transaction& t) { t.pub_key = base::ToUpper(t.pub_key); },
       "core: malformed public key"},
      {"pubkey of another address", [other_key](Transaction& t) { t.pub_key = other_key; },
       "core: public key does not match sender address"},
      {"pubkey empty", [](Transaction& t) { t.pub_key.clear(); },
       "core: public key does not match sender address"},
      {"signature not hex", [](Transaction& t) { t.signature[0] = 'z'; }, "core: malformed signature"},
      {"signature short", [](Transaction& t) { t.signature.resize(126); }, "core: malformed signature"},
      {"signature empty", [](Transaction& t) { t.signature.clear(); }, "core: malformed signature"},
      {"signature upper case", [](Transaction& t) { t.signature = base::ToUpper(t.signature); },
       "core: malformed signature"},
      {"timestamp changed after signing", [](Transaction& t) { t.timestamp += 1; },
       "core: invalid signature"},
      {"signature of other bytes",
       [](Transaction& t) { t.signature.back() = t.signature.back() == '0' ? '1' : '0'; },
       "core: invalid signature"},
  };
  // An empty public key passes the format step and then fails the address match. An empty or short
  // signature fails the format step, so only well-formed lower-case hex reaches the signature
  // check.
  const Transaction good = Signed(Transfer());
  for (const Case& c : cases) {
    Transaction tx = good;
    c.change(tx);
    EXPECT_EQ(VerifyMessage(tx), c.message) << c.name;
  }
}

// Relaying nodes must not be able to mint new IDs for one payment by re-spelling its key or
// signature.
TEST_F(TransactionVerify, OnlyTheLowerCaseSpellingVerifies) {
  // The ID covers the signature text, so an upper-cased signature would give the same payment a
  // second ID. Verify therefore refuses any upper-case hex.
  Transaction tx = Signed(Transfer());
  Transaction flipped = tx;
  flipped.signature = base::ToUpper(tx.signature);
  EXPECT_NE(flipped.ID(), tx.ID());
  EXPECT_EQ(VerifyMessage(flipped), "core: malformed signature");

  // Signed over the upper-case key text itself: the signature is genuine, the spelling is not.
  Transaction upper = Transfer();
  upper.pub_key = base::ToUpper(alice_->PublicKeyHex());
  // This signature is made over the upper-case key text and would check out, yet the key is still
  // refused at the format step.
  auto sig = alice_->Sign(upper.SigningHash());
  ASSERT_TRUE(sig);
  upper.signature = base::HexEncode(*sig);
  EXPECT_EQ(VerifyMessage(upper), "core: malformed public key");
}

TEST_F(TransactionVerify, ContractOperations) {
  zelkscript::ContractSpec spec;
  spec.name = "escrow";
  struct Case {
    const char* name;
    ContractOp op;
    uint64_t amount;
    std::string message;
  };
  // fund needs a contractId, checked before its amount, and a positive amount. deploy needs a spec
  // and zero amount. oracle needs a contractId, a ref and zero amount. approve and invoke need a
  // contractId and zero amount. Op kinds are case-sensitive, and the supply limit still applies.
  std::vector<Case> cases = {
      {"fund", {.kind = "fund", .contract_id = "c1"}, 7, ""},
      {"fund missing id reported before amount", {.kind = "fund"}, 0,
       "core: fund op requires a contractId"},
      {"fund amount 0", {.kind = "fund", .contract_id = "c1"}, 0, "core: fund op amount must be positive"},
      {"deploy", {.kind = "deploy", .spec = spec}, 0, ""},
      {"deploy without spec", {.kind = "deploy", .contract_id = "c1"}, 0, "core: deploy op requires a spec"},
      {"deploy with amount", {.kind = "deploy", .spec = spec}, 1, "core: deploy op must have zero amount"},
      {"oracle", {.kind = "oracle", .contract_id = "c1", .ref = "r"}, 0, ""},
      {"oracle without id", {.kind = "oracle", .ref = "r"}, 0, "core: oracle op requires a contractId"},
      {"oracle without ref", {.kind = "oracle", .contract_id = "c1"}, 0, "core: oracle op requires a ref"},
      {"oracle with amount", {.kind = "oracle", .contract_id = "c1", .ref = "r"}, 1,
       "core: oracle op must have zero amount"},
      {"approve", {.kind = "approve", .contract_id = "c1"}, 0, ""},
      {"invoke without id", {.kind = "invoke"}, 0, "core: op requires a contractId"},
      {"invoke with amount", {.kind = "invoke", .contract_id = "c1"}, 2,
       "core: approve/invoke op must have zero amount"},
      {"kind in other case", {.kind = "Fund", .contract_id = "c1"}, 7, "core: unknown contract op \"Fund\""},
      {"fund above supply", {.kind = "fund", .contract_id = "c1"}, MaxSupply() + 1,
       "core: amount or fee exceeds maximum supply"},
  };
  for (const Case& c : cases) {
    // Each case runs with an empty recipient and again with the sender's own address as recipient,
    // and both give the same result. So for op transactions the recipient isn't checked against
    // the sender.
    for (const std::string& to : {std::string(), alice_->Address()}) {
      Transaction tx = Transfer();
      tx.to = to;
      tx.amount = c.amount;
      tx.op = c.op;
      // Signing before Verify makes any failure come from the op rules, not from the signature.
      EXPECT_EQ(VerifyMessage(Signed(tx)), c.message) << c.name << " to=" << to;
    }
  }
  Transaction bad_sender = Transfer();
  bad_sender.op = ContractOp{.kind = "approve", .contract_id = "c1"};
  bad_sender.amount = 0;
  // Op transactions still go through the sender address check.
  bad_sender.from = "nope";
  EXPECT_EQ(VerifyMessage(bad_sender), "core: invalid sender address \"nope\"");
}

TEST(TransactionJson, WritesFieldsInOrderAndLeavesOutEmptyOpMembers) {
  Transaction tx = FixedTx();
  tx.to = "<&>";
  EXPECT_EQ(ToJson(tx),
            "{\"from\":\"WhgToZN7oNwPWan29uCt8YExAw6hnFex4y\",\"to\":\"\\u003c\\u0026\\u003e\","
            "\"amount\":123456789,\"fee\":1000,\"nonce\":7,\"timestamp\":-5,\"pubkey\":\"02" +
                std::string(64, '1') + "\",\"signature\":\"" + tx.signature + "\"}");
  Transaction empty;
  EXPECT_EQ(ToJson(empty),
            "{\"from\":\"\",\"to\":\"\",\"amount\":0,\"fee\":0,\"nonce\":0,\"timestamp\":0,"
            "\"pubkey\":\"\",\"signature\":\"\"}");
  // Empty op members are left out, so only kind is written here.
  empty.op = ContractOp{.kind = "fund"};
  EXPECT_TRUE(ToJson(empty).ends_with(",\"op\":{\"kind\":\"fund\"}}"));
  empty.op = ContractOp{.kind = "oracle", .contract_id = "c", .ref = "r"};
  EXPECT_TRUE(ToJson(empty).ends_with(",\"op\":{\"kind\":\"oracle\",\"contractId\":\"c\",\"ref\":\"r\"}}"));
}

TEST(TransactionJson, RoundTripKeepsTheID) {
  Transaction tx = FixedTx();
  zelkscript::ContractSpec spec;
  spec.name = "n";
  spec.params = std::vector<zelkscript::Param>{};
  tx.op = ContractOp{.kind = "deploy", .contract_id = "c", .spec = spec, .ref = "r"};
  auto back = TransactionFromFirstJson(ToJson(tx));
  ASSERT_TRUE(back) << back.error().message();
  // Decoding ToJson's output yields an equal transaction, so the ID survives the round trip.
  EXPECT_EQ(*back, tx);
  EXPECT_EQ(back->ID(), tx.ID());
}

TEST(TransactionJson, DecodingRules) {
  struct Case {
    const char* json;
    std::string error;  // empty: decodes
  };
  // Accepted inputs: an empty object, null, the uint64 maximum and int64 minimum, unknown members
  // and null members. Refused inputs: numbers outside a field's range, negative or fractional
  // numbers for unsigned fields, and wrong JSON types. The error messages name the value and the
  // target type.
  std::vector<Case> cases = {
      {"{}", ""},
      {"null", ""},
      {"{\"amount\":18446744073709551615,\"timestamp\":-9223372036854775808,\"extra\":[1]}", ""},
      {"{\"op\":null,\"from\":null}", ""},
      {"{\"amount\":18446744073709551616}", "json: cannot unmarshal number"},
      {"{\"amount\":-1}", "json: cannot unmarshal number -1 into field amount of type uint64"},
      {"{\"fee\":1.5}", "json: cannot unmarshal number"},
      {"{\"timestamp\":9223372036854775808}", "json: cannot unmarshal number"},
      {"{\"from\":5}", "json: cannot unmarshal number 5 into field from of type string"},
      {"{\"op\":[]}", "json: cannot unmarshal array into field op of type core.ContractOp"},
      {"{\"op\":{\"kind\":1}}", "json: cannot unmarshal number 1 into field kind of type string"},
      {"{\"op\":{\"spec\":\"x\"}}", "json: cannot unmarshal string"},
      {"[]", "json: cannot unmarshal array into value of type core.Transaction"},
  };
  for (const Case& c : cases) {
    auto tx = TransactionFromFirstJson(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(tx) << c.json << ": " << tx.error().message();
    } else {
      ASSERT_FALSE(tx) << c.json;
      EXPECT_TRUE(tx.error().message().starts_with(c.error)) << c.json << ": " << tx.error().message();
    }
  }
  // Member names match regardless of case ("AMOUNT", "Op", "Kind"), and a null spec leaves the
  // op's spec unset.
  auto tx = TransactionFromFirstJson(
      "{\"AMOUNT\":18446744073709551615,\"timestamp\":-9223372036854775808,"
      "\"Op\":{\"Kind\":\"fund\",\"spec\":null}}");
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->amount, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(tx->timestamp, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(tx->op);
  EXPECT_EQ(tx->op->kind, "fund");
  EXPECT_FALSE(tx->op->spec);
}

}  // namespace
}  // namespace zelk::core
