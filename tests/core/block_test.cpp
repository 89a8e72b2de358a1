/*
 * Tests block headers and blocks: byte encoding and proof-of-work hash against fixed vectors, how
 * mustHex32 normalises hex fields before hashing, and the Merkle root's repeating of an odd
 * level's last node. It checks that Block::Hash sees transactions only through the merkle root
 * that SetMerkleRoot stores. It also covers the JSON round trip and the decoder's rules: integer
 * ranges, type errors, counted null entries, a cap on built transactions and a limit on decoded
 * size relative to the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json_read.h"
#include "core/block.h"
#include "core/reward.h"

namespace zelk::core {
namespace {

constexpr char kAddrA[] = "WhgToZN7oNwPWan29uCt8YExAw6hnFex4y";

// Vectors from a separate python3 script (hashlib, struct).
constexpr char kHeaderHex[] =
    "00000001ababababababababababababababababababababababababababababababab00"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "ffffffffffffffffffffffffffffffff1f00ffff0102030405060708";
constexpr char kHeaderPoWHash[] = "92de1704cbeb3af55cbc992170de6448fecaefed5b91e5c77102f45772c5ef78";
constexpr char kHeader2PoWHash[] = "58ee0e9b32fb202aa31975f375235260c84887d70df3c0070b8106e0454e9f7d";
constexpr char kRoot1[] = "cebc19577054e946065c5299bd723b0409f19ce841024ce915861e6351d48d6e";
constexpr char kRoot2[] = "f49ce946a7f8adca61875fae27834455ed65fb016fbb209911c5b119a6f29e82";
constexpr char kRoot3[] = "5820c131c2a4264129d46b03b31988c231a9559eee68575ee0a78c92d5777f31";

// prev_hash is 31 bytes, so hashing must pad it, and merkle_root is uppercase. timestamp -1 and
// height UINT64_MAX cover the signed and unsigned extremes.
BlockHeader VectorHeader() {
  BlockHeader h;
  h.version = 1;
  h.prev_hash = std::string(62, 'a');
  // Writes "ab" into each of the 31 two-character slots.
  for (size_t i = 0; i < 62; i += 2) h.prev_hash.replace(i, 2, "ab");  // 31 bytes
  h.merkle_root = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  h.timestamp = -1;
  h.height = UINT64_MAX;
  h.bits = 0x1f00ffff;
  h.nonce = 0x0102030405060708;
  return h;
}

TEST(BlockHeader, EncodingAndHashMatchIndependentVectors) {
  BlockHeader h = VectorHeader();
  auto bytes = h.serialize();
  EXPECT_EQ(base::HexEncode(bytes), kHeaderHex);
  EXPECT_EQ(base::HexEncode(h.PoWHash()), kHeaderPoWHash);
  // Block::Hash is the hex of the header's proof-of-work hash.
  Block b{.header = h};
  EXPECT_EQ(b.Hash(), kHeaderPoWHash);

  // Only version, timestamp and bits are set; every other field keeps its default.
  BlockHeader h2;
  h2.version = 7;  // any version is hashed, none is refused
  h2.timestamp = 1700000000;
  h2.bits = 0x1d00ffff;
  EXPECT_EQ(base::HexEncode(h2.PoWHash()), kHeader2PoWHash);
}

TEST(BlockHeader, MustHex32) {
  const std::string ab31 = base::HexEncode(base::Bytes(31, 0xab));
  struct Case {
    std::string text;
    std::string bytes;
  };
  // Odd-length text and text with a non-hex pair give zeros; short text is padded with zero bytes;
  // long text is cut after 32 bytes; either letter case is accepted.
  const std::vector<Case> cases = {
      {"", std::string(64, '0')},
      {std::string(63, '1'), std::string(64, '0')},  // odd length
      {ab31, ab31 + "00"},                           // short: zero bytes on the right
      {"AB" + ab31, "ab" + ab31},                    // either case
      {ab31 + "cdef", ab31 + "cd"},                  // long: cut after 32 bytes
      {std::string(62, '0') + "zz", std::string(64, '0')},
  };
  for (const Case& c : cases) EXPECT_EQ(base::HexEncode(mustHex32(c.text)), c.bytes) << c.text;

  // The header hashes through mustHex32, so lowercasing the merkle_root text changes the field but
  // not the hash.
  BlockHeader lower = VectorHeader();
  lower.merkle_root = base::HexEncode(mustHex32(lower.merkle_root));
  EXPECT_EQ(lower.PoWHash(), VectorHeader().PoWHash());
  EXPECT_NE(lower.merkle_root, VectorHeader().merkle_root);
}

TEST(MerkleRoot, OddLevelsRepeatTheLastNode) {
  std::vector<Transaction> txs;
  // Coinbases at heights 1 to 3 make three different leaves.
  for (uint64_t h = 1; h <= 3; ++h) txs.push_back(NewCoinbase(kAddrA, h, 0));
  // No transactions give 64 zero characters.
  EXPECT_EQ(MerkleRoot({}), std::string(64, '0'));
  EXPECT_EQ(MerkleRoot(std::span(txs).first(1)), kRoot1);
  EXPECT_EQ(MerkleRoot(std::span(txs).first(2)), kRoot2);
  EXPECT_EQ(MerkleRoot(txs), kRoot3);
  // With three leaves the third is repeated to pair it, so adding a real copy of it gives the same
  // root.
  txs.push_back(txs.back());
  EXPECT_EQ(MerkleRoot(txs), kRoot3);
  // Five leaves: two odd levels.
  txs.back() = NewCoinbase(kAddrA, 4, 0);
  txs.push_back(NewCoinbase(kAddrA, 5, 0));
  // Five leaves become 6 after repeating the fifth, then 3 nodes, then 4 after repeating the
  // third, so both levels repeat their last node.
  std::string five = MerkleRoot(txs);
  txs.push_back(txs.back());
  EXPECT_EQ(MerkleRoot(txs), five);
}

// Hash covers only the header, so a changed amount shows up only after SetMerkleRoot recomputes
// the root.
TEST(Block, HashChangesWithTransactionsOnlyThroughSetMerkleRoot) {
  Block b;
  b.header.bits = 0x1f00ffff;
  b.transactions = {NewCoinbase(kAddrA, 1, 0)};
  b.SetMerkleRoot();
  EXPECT_EQ(b.header.merkle_root, kRoot1);
  std::string before = b.Hash();
  b.transactions[0].amount += 1;
  EXPECT_EQ(b.Hash(), before);
  b.SetMerkleRoot();
  EXPECT_NE(b.Hash(), before);
}

TEST(BlockJson, CompactFormInFieldOrderAndRoundTrip) {
  Block b;
  b.header = {.version = 1, .prev_hash = "00", .merkle_root = "ff", .timestamp = -3, .height = 2,
              .bits = 0x1f00ffff, .nonce = 9};
  // Fields appear in declaration order, with bits in decimal: 0x1f00ffff is 520159231.
  EXPECT_EQ(ToJson(b),
            "{\"header\":{\"version\":1,\"prev_hash\":\"00\",\"merkle_root\":\"ff\",\"timestamp\":-3,"
            "\"height\":2,\"bits\":520159231,\"nonce\":9},\"transactions\":[]}");
  Transaction tx;
  tx.from = kAddrA;
  tx.op = ContractOp{.kind = "fund", .contract_id = "c"};
  b.transactions = {NewCoinbase(kAddrA, 2, 5), tx};
  const std::string text = ToJson(b);
  EXPECT_NE(text.find("\"transactions\":[{\"from\":\"ZELK_COINBASE\""), std::string::npos) << text;
  auto back = ParseBlock(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(back->Hash(), b.Hash());
}

// Only the prefix of each error is compared. {} and null decode to an empty block, unknown keys
// are ignored, and every integer must fit its field's type: no sign for unsigned fields, no
// fraction and no exponent.
TEST(BlockJson, DecodingRules) {
  struct Case {
    const char* json;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {"null", ""},
      {"{\"header\":null,\"transactions\":null}", ""},
      {"{\"header\":{\"bits\":4294967295,\"version\":4294967295,\"height\":18446744073709551615,"
       "\"timestamp\":-9223372036854775808,\"nonce\":18446744073709551615,\"x\":{}},\"y\":1}",
       ""},
      {"{\"header\":{\"bits\":4294967296}}", "json: cannot unmarshal number 4294967296 into field bits"},
      {"{\"header\":{\"version\":-1}}", "json: cannot unmarshal number -1 into field version"},
      {"{\"header\":{\"height\":18446744073709551616}}", "json: cannot unmarshal number"},
      {"{\"header\":{\"height\":-1}}", "json: cannot unmarshal number -1 into field height"},
      {"{\"header\":{\"timestamp\":9223372036854775808}}", "json: cannot unmarshal number"},
      {"{\"header\":{\"nonce\":1.5}}", "json: cannot unmarshal number"},
      {"{\"header\":{\"nonce\":1e3}}", "json: cannot unmarshal number"},
      {"{\"header\":{\"prev_hash\":1}}", "json: cannot unmarshal number 1 into field prev_hash"},
      {"{\"header\":[]}", "json: cannot unmarshal array into field header of type core.BlockHeader"},
      {"{\"header\":\"x\"}", "json: cannot unmarshal string into field header"},
      {"{\"transactions\":{}}", "json: cannot unmarshal object into field transactions"},
      {"{\"transactions\":[1]}", "json: cannot unmarshal number into value of type core.Transaction"},
      {"{\"transactions\":[{\"amount\":\"1\"}]}", "json: cannot unmarshal string into field amount"},
      {"[]", "json: cannot unmarshal array into value of type core.Block"},
      {"true", "json: cannot unmarshal bool into value of type core.Block"},
  };
  for (const Case& c : cases) {
    auto b = ParseBlock(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(b) << c.json << ": " << b.error().message();
    } else {
      ASSERT_FALSE(b) << c.json;
      EXPECT_TRUE(b.error().message().starts_with(c.error)) << c.json << ": " << b.error().message();
    }
  }
  // cases[3] sets each field to its largest value, or for the timestamp its smallest, and all of
  // them must survive decoding.
  auto limits = ParseBlock(cases[3].json);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->header.bits, UINT32_MAX);
  EXPECT_EQ(limits->header.version, UINT32_MAX);
  EXPECT_EQ(limits->header.height, UINT64_MAX);
  EXPECT_EQ(limits->header.timestamp, INT64_MIN);

  // Trailing data after the value and empty input are both refused.
  EXPECT_FALSE(ParseBlock("{} {}"));
  EXPECT_FALSE(ParseBlock(""));
}

TEST(BlockJson, NullTransactionsAreCountedNotDecoded) {
  // Null entries raise null_transactions and add no transaction.
  auto b = ParseBlock("{\"transactions\":[null,{\"from\":\"ZELK_COINBASE\"},null]}");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->null_transactions, 2u);
  ASSERT_EQ(b->transactions.size(), 1u);
  EXPECT_TRUE(b->transactions[0].IsCoinbase());
  auto clean = ParseBlock("{\"transactions\":[{}]}");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->null_transactions, 0u);
}

TEST(BlockJson, EntriesPastTheLimitAreCountedNotBuilt) {
  // "Header" and "HEIGHT" are matched to header and height regardless of case, and the height 3 is
  // read.
  std::string text = "{\"Header\":{\"HEIGHT\":3},\"transactions\":[";
  for (int i = 0; i < 100000; ++i) text += i ? ",{}" : "null";
  text += "]}";
  auto b = ParseBlock(text);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->header.height, 3u);
  EXPECT_EQ(b->null_transactions, 1u);
  // Of the first 5000 entries, one is null and 4999 are built; EntryCount still counts all 100000.
  EXPECT_EQ(b->transactions.size(), 4999u);
  EXPECT_EQ(b->EntryCount(), 100000u);
}

// Decoded records are far larger than "{}": a small block of empty transactions is refused
// before its records pass sixteen times its text.
TEST(BlockJson, TransactionRecordsCountAgainstTheInput) {
  // About 15,000 bytes of text allows records worth about sixteen times that. The previous test's
  // text of about 300,000 bytes left room for its 4999 records.
  std::string text = "{\"transactions\":[";
  for (int i = 0; i < 5000; ++i) text += i ? ",{}" : "{}";
  text += "]}";
  auto b = ParseBlock(text);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "json: decoded value too large");
}

}  // namespace
}  // namespace zelk::core
