// The peer protocol's frames and messages: a 4-byte big-endian body length, then one compact
// JSON envelope {"type":...,"payload":...}; the nine message types and their payload records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/input_budget.h"
#include "base/result.h"
#include "core/block.h"
#include "core/transaction.h"
#include "p2p/conn.h"

namespace zelk::p2p {

// The largest frame body, in bytes; exactly this many is allowed.
inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Bodies longer than this are held against the peers' share of the input budget as they
// arrive.
inline constexpr size_t kBudgetedBodyBytes = 1024 * 1024;

inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kGetPeers = "getpeers";
inline constexpr std::string_view kPeers = "peers";
inline constexpr std::string_view kGetBlock = "getblock";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kNewBlock = "newblock";
inline constexpr std::string_view kGetMempool = "getmempool";
inline constexpr std::string_view kMempool = "mempool";
inline constexpr std::string_view kNewTx = "newtx";

inline constexpr uint32_t kProtocolVersion = 1;

// Shared and never changed, as the chain keeps them.
using BlockPtr = std::shared_ptr<const core::Block>;
using TxPtr = std::shared_ptr<const core::Transaction>;

struct HelloPayload {
  uint32_t version = 0;
  uint64_t height = 0;
  std::string listen_addr;
  std::string node_id;
};

struct PeersPayload {
  std::vector<std::string> addrs;
};

struct GetBlockPayload {
  uint64_t height = 0;
};

struct BlockPayload {
  bool found = false;
  BlockPtr block;  // "block", left out when null
};

struct NewBlockPayload {
  BlockPtr block;
};

struct NewTxPayload {
  TxPtr tx;
};

struct MemPoolPayload {
  std::vector<TxPtr> txs;  // null entries of a received list are dropped
};

// An outgoing message: its type and its payload as compact JSON text.
struct Message {
  std::string type;
  std::string payload;
};

// A received message. The payload stays checked JSON text inside the body until its type's
// handler reads it.
struct Inbound {
  std::string type;
  std::string body;
  bool has_payload = false;  // false when the body had no "payload" member
  size_t payload_at = 0;
  size_t payload_len = 0;
  size_t bytes = 0;  // the frame body's length
  // A large body's hold on the peers' share of the input budget, kept while any copy lives.
  std::shared_ptr<base::InputBudget::Lease> lease;
  // The share its records are decoded under (null for the peers' share), and how long they
  // wait there for room.
  base::InputBudget* budget = nullptr;
  std::chrono::milliseconds decode_wait = base::InputBudget::kPeerDecodeWait;
  // The sender's address, which its records count against.
  std::string source;

  std::optional<std::string_view> Payload() const;
};

// Payload records as compact JSON, members in declaration order.
std::string PayloadJson(const HelloPayload& p);
std::string PayloadJson(const PeersPayload& p);
std::string PayloadJson(const GetBlockPayload& p);
std::string PayloadJson(const BlockPayload& p);
std::string PayloadJson(const NewBlockPayload& p);
std::string PayloadJson(const NewTxPayload& p);
std::string PayloadJson(const MemPoolPayload& p);
// The payload of "getpeers" and "getmempool".
inline constexpr std::string_view kEmptyPayload = "{}";

template <class P>
Message Encode(std::string_view type, const P& payload) {
  return Message{std::string(type), PayloadJson(payload)};
}

// The frame body of a message: {"type":...,"payload":...}.
std::string Body(const Message& m);

// "mempool" with the highest-fee transactions whose frame body stays within max_body bytes;
// txs must be ordered highest fee first. included, when given, receives how many went in.
std::string MempoolBody(const std::vector<TxPtr>& txs, size_t max_body = kMaxMessageBytes,
                        size_t* included = nullptr);

// Payload decoding by Go's rules: null gives the zero record, unknown members are ignored, a
// value of the wrong JSON type is an error; an absent payload is an error.
base::Result<HelloPayload> DecodeHello(const Inbound& m);
// Addresses past max_addrs are checked but not kept.
base::Result<PeersPayload> DecodePeers(const Inbound& m, size_t max_addrs = SIZE_MAX);
base::Result<GetBlockPayload> DecodeGetBlock(const Inbound& m);
base::Result<BlockPayload> DecodeBlock(const Inbound& m);
base::Result<NewBlockPayload> DecodeNewBlock(const Inbound& m);
// The height in the header of a "newblock" or "block" payload's block, read without building
// the block: enough to ask for a block whose records found no room. None when there is none.
std::optional<uint64_t> PayloadBlockHeight(const Inbound& m);
base::Result<NewTxPayload> DecodeNewTx(const Inbound& m);
base::Result<MemPoolPayload> DecodeMempool(const Inbound& m);
// The transactions of a "mempool" payload handed to take one at a time, once the whole payload
// is known to decode; memory does not grow with the list.
base::Status ForEachMempoolTx(const Inbound& m, const std::function<void(TxPtr)>& take);

// Writes one frame (header, then body) within the time limit. A body over the limit is
// "p2p: outbound message too large (%d bytes)" and nothing is written.
base::Status WriteFrame(Conn& conn, std::string_view body, std::chrono::milliseconds limit);
base::Status WriteMessage(Conn& conn, const Message& m, std::chrono::milliseconds limit);

// Reads one frame within the time limit, which covers the whole frame. A length of 0 or
// over the limit is "p2p: invalid message length %d"; a body that is not exactly one JSON
// envelope is an error too. A body over kBudgetedBodyBytes takes its bytes from the peers'
// share of the input budget (or budget, when given) as they arrive, under the sender's
// address; time it waits for room there does not count against the limit. It fails as a read
// that timed out, the cause named, when a wait for room outlasts the limit, or when it moves
// too slowly while others wait for room (FrameStall), or gives way by the share's rules. Its
// records are decoded under the same share, as the sender's. A non-empty stranger_group reads
// it as a stranger's from that network group (FrameStall::StrangerGroup).
base::Result<Inbound> ReadMessage(Conn& conn, std::chrono::milliseconds limit,
                                  base::InputBudget* budget = nullptr,
                                  std::string_view stranger_group = {});

// Parses one frame body as an envelope.
base::Result<Inbound> ParseBody(std::string body);

}  // namespace zelk::p2p
