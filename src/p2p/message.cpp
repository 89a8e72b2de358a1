#include "p2p/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "base/json_in.h"
#include "base/json_writer.h"
#include "p2p/frame_stall.h"

namespace zelk::p2p {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// {"key":value}, the value written by core's encoder, or null.
template <class T>
std::string OneMember(std::string_view key, const std::shared_ptr<const T>& value) {
  base::JsonWriter w;
  w.BeginObject().Key(key);
  if (value) {
    core::WriteJson(w, *value);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string PayloadJson(const HelloPayload& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").Uint(p.version);
  w.Key("height").Uint(p.height);
  w.Key("listen_addr").String(p.listen_addr);
  w.Key("node_id").String(p.node_id);
  w.EndObject();
  return w.Take();
}

std::string PayloadJson(const PeersPayload& p) {
  base::JsonWriter w;
  w.BeginObject().Key("addrs").BeginArray();
  for (const std::string& a : p.addrs) w.String(a);
  w.EndArray().EndObject();
  return w.Take();
}

std::string PayloadJson(const GetBlockPayload& p) {
  base::JsonWriter w;
  w.BeginObject().Key("height").Uint(p.height).EndObject();
  return w.Take();
}

std::string PayloadJson(const BlockPayload& p) {
  base::JsonWriter w;
  w.BeginObject().Key("found").Bool(p.found);
  if (p.block) {
    w.Key("block");
    core::WriteJson(w, *p.block);
  }
  w.EndObject();
  return w.Take();
}

std::string PayloadJson(const NewBlockPayload& p) { return OneMember("block", p.block); }

std::string PayloadJson(const NewTxPayload& p) { return OneMember("tx", p.tx); }

std::string PayloadJson(const MemPoolPayload& p) {
  base::JsonWriter w;
  w.BeginObject().Key("txs").BeginArray();
  for (const TxPtr& tx : p.txs) {
    if (tx) core::WriteJson(w, *tx);
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string Body(const Message& m) {
  std::string out = "{\"type\":";
  base::AppendJsonString(out, m.type, base::JsonStyle::kReply);
  out += ",\"payload\":";
  out += m.payload;
  out += '}';
  return out;
}

std::string MempoolBody(const std::vector<TxPtr>& txs, size_t max_body, size_t* included) {
  std::string out = "{\"type\":\"mempool\",\"payload\":{\"txs\":[";
  constexpr std::string_view kClose = "]}}";
  size_t count = 0;
  for (const TxPtr& tx : txs) {
    if (!tx) continue;
    std::string text = core::ToJson(*tx);
    if (out.size() + (count ? 1 : 0) + text.size() + kClose.size() > max_body) break;
    if (count) out += ',';
    out += text;
    ++count;
  }
  out += kClose;
  if (included) *included = count;
  return out;
}

namespace {

// Go's rules for a payload: an absent one is an error, null leaves the zero record, anything
// but an object is an error; fill(in, record, index) reads the member that index selects.
template <class P, class Fill>
Result<P> DecodeRecord(const Inbound& m, std::string_view record,
                       std::initializer_list<std::string_view> fields, Fill fill) {
  std::optional<std::string_view> raw = m.Payload();
  if (!raw) return Fail("p2p: message has no payload");
  base::InputBudget::DecoderScope scope(m.budget ? *m.budget : base::InputBudget::Peers(),
                                        m.decode_wait, m.source);
  base::JsonIn in(*raw);
  P p{};
  base::JsonKind k = in.Peek();
  if (k != base::JsonKind::kNull && k != base::JsonKind::kObject) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type p2p.{}",
                            base::JsonKindName(k), record));
  }
  Status st = base::ReadJsonObject(in, "", record, fields, [&](int f) { return fill(in, p, f); });
  if (!st) return Fail(st.error());
  return p;
}

Status ReadBlockPtr(base::JsonIn& in, BlockPtr& out) {
  if (in.ReadNull()) {
    out.reset();
    return {};
  }
  core::Block b;
  if (out) b = *out;
  if (Status st = core::ReadBlock(in, "block", b); !st) return st;
  out = std::make_shared<const core::Block>(std::move(b));
  return {};
}

Status ReadTxPtr(base::JsonIn& in, TxPtr& out) {
  if (in.ReadNull()) {
    out.reset();
    return {};
  }
  core::Transaction tx;
  if (out) tx = *out;
  if (Status st = core::ReadTransaction(in, "", tx); !st) return st;
  out = std::make_shared<const core::Transaction>(std::move(tx));
  return {};
}

// The array member's elements, each read by each(); null or absent reads nothing.
template <class Each>
Status ReadArray(base::JsonIn& in, std::string_view key, std::string_view type, Each each) {
  base::JsonKind k = in.Peek();
  if (k == base::JsonKind::kNull) {
    in.ReadNull();
    return {};
  }
  if (k != base::JsonKind::kArray) {
    in.Skip();
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}",
                            base::JsonKindName(k), key, type));
  }
  return in.ForEachElement(each);
}

}  // namespace

std::optional<std::string_view> Inbound::Payload() const {
  if (!has_payload) return std::nullopt;
  return std::string_view(body).substr(payload_at, payload_len);
}

Result<HelloPayload> DecodeHello(const Inbound& m) {
  return DecodeRecord<HelloPayload>(
      m, "HelloPayload", {"version", "height", "listen_addr", "node_id"},
      [](base::JsonIn& in, HelloPayload& p, int f) -> Status {
        switch (f) {
          case 0: return base::ReadJsonUint32(in, "version", p.version);
          case 1: return base::ReadJsonUint64(in, "height", p.height);
          case 2: return base::ReadJsonString(in, "listen_addr", p.listen_addr);
          default: return base::ReadJsonString(in, "node_id", p.node_id);
        }
      });
}

Result<PeersPayload> DecodePeers(const Inbound& m, size_t max_addrs) {
  return DecodeRecord<PeersPayload>(
      m, "PeersPayload", {"addrs"}, [max_addrs](base::JsonIn& in, PeersPayload& p, int) -> Status {
        p.addrs.clear();
        return ReadArray(in, "addrs", "[]string", [&]() -> Status {
          base::JsonKind k = in.Peek();
          if (k != base::JsonKind::kNull && k != base::JsonKind::kString) {
            in.Skip();
            return Fail(fmt::format(
                "json: cannot unmarshal {} into Go struct field .addrs of type string",
                base::JsonKindName(k)));
          }
          // Only the first few are ever used: the rest are checked, not kept.
          if (p.addrs.size() >= max_addrs) {
            in.Skip();
            return {};
          }
          p.addrs.emplace_back();
          return base::ReadJsonString(in, "addrs", p.addrs.back());
        });
      });
}

Result<GetBlockPayload> DecodeGetBlock(const Inbound& m) {
  return DecodeRecord<GetBlockPayload>(
      m, "GetBlockPayload", {"height"}, [](base::JsonIn& in, GetBlockPayload& p, int) -> Status {
        return base::ReadJsonUint64(in, "height", p.height);
      });
}

Result<BlockPayload> DecodeBlock(const Inbound& m) {
  return DecodeRecord<BlockPayload>(
      m, "BlockPayload", {"found", "block"}, [](base::JsonIn& in, BlockPayload& p, int f) -> Status {
        if (f == 0) return base::ReadJsonBool(in, "found", p.found);
        return ReadBlockPtr(in, p.block);
      });
}

Result<NewBlockPayload> DecodeNewBlock(const Inbound& m) {
  return DecodeRecord<NewBlockPayload>(
      m, "NewBlockPayload", {"block"}, [](base::JsonIn& in, NewBlockPayload& p, int) -> Status {
        return ReadBlockPtr(in, p.block);
      });
}

std::optional<uint64_t> PayloadBlockHeight(const Inbound& m) {
  std::optional<uint64_t> height;
  auto read = DecodeRecord<bool>(m, "NewBlockPayload", {"block"}, [&](base::JsonIn& in, bool&, int) {
    return base::ReadJsonObject(in, "block", "core.Block", {"header"}, [&](int) {
      return base::ReadJsonObject(in, "header", "core.BlockHeader", {"height"}, [&](int) {
        uint64_t h = 0;
        Status st = base::ReadJsonUint64(in, "height", h);
        if (st) height = h;
        return st;
      });
    });
  });
  if (!read) return std::nullopt;
  return height;
}

Result<NewTxPayload> DecodeNewTx(const Inbound& m) {
  return DecodeRecord<NewTxPayload>(
      m, "NewTxPayload", {"tx"},
      [](base::JsonIn& in, NewTxPayload& p, int) -> Status { return ReadTxPtr(in, p.tx); });
}

Status ForEachMempoolTx(const Inbound& m, const std::function<void(TxPtr)>& take) {
  // A list of a million "{}" would make a million records: the whole payload is checked with
  // one scratch record first, then the transactions of the last "txs" member (the one that
  // counts) are built and handed over one at a time.
  size_t members = 0;
  for (bool build : {false, true}) {
    core::Transaction scratch;
    size_t seen = 0;
    auto done = DecodeRecord<bool>(
        m, "MemPoolPayload", {"txs"}, [&](base::JsonIn& in, bool&, int) -> Status {
          bool keep = build && ++seen == members;
          if (!build) ++seen;
          return ReadArray(in, "txs", "[]*core.Transaction", [&]() -> Status {
            if (!keep) {
              scratch = core::Transaction{};
              return core::ReadTransaction(in, "", scratch);
            }
            TxPtr tx;
            if (Status st = ReadTxPtr(in, tx); !st) return st;
            if (tx) take(std::move(tx));
            return {};
          });
        });
    if (!done) return Fail(done.error());
    members = seen;
  }
  return {};
}

Result<MemPoolPayload> DecodeMempool(const Inbound& m) {
  MemPoolPayload p;
  Status st = ForEachMempoolTx(m, [&](TxPtr tx) { p.txs.push_back(std::move(tx)); });
  if (!st) return Fail(st.error());
  return p;
}

Status WriteFrame(Conn& conn, std::string_view body, std::chrono::milliseconds limit) {
  if (body.size() > kMaxMessageBytes) {
    return Fail(fmt::format("p2p: outbound message too large ({} bytes)", body.size()));
  }
  Clock::time_point deadline = Clock::now() + limit;
  uint32_t n = static_cast<uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  if (Status ok = conn.WriteAll(std::string_view(header, 4), deadline); !ok) return ok;
  return conn.WriteAll(body, deadline);
}

Status WriteMessage(Conn& conn, const Message& m, std::chrono::milliseconds limit) {
  return WriteFrame(conn, Body(m), limit);
}

Result<Inbound> ParseBody(std::string body) {
  auto checked = base::ScanJson(body);
  if (!checked) return Fail(checked.error());
  Inbound m;
  m.bytes = body.size();
  base::JsonIn in(*checked);
  base::JsonKind k = in.Peek();
  if (k != base::JsonKind::kNull && k != base::JsonKind::kObject) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type p2p.Message",
                            base::JsonKindName(k)));
  }
  const char* base_ptr = body.data();
  Status st = base::ReadJsonObject(in, "", "p2p.Message", {"type", "payload"}, [&](int f) -> Status {
    if (f == 0) return base::ReadJsonString(in, "type", m.type);
    // The payload stays text until its type's handler reads it.
    std::string_view raw = in.Skip();
    m.has_payload = true;
    m.payload_at = static_cast<size_t>(raw.data() - base_ptr);
    m.payload_len = raw.size();
    return {};
  });
  if (!st) return Fail(st.error());
  m.body = std::move(body);
  return m;
}

namespace {

// One read of the link's buffered reader.
constexpr size_t kReadStep = 64 * 1024;

// Why a frame `received` bytes into its n gave way in the input share.
std::string GaveWay(base::InputBudget::Cause cause, size_t n, size_t received,
                    std::chrono::milliseconds limit) {
  using Cause = base::InputBudget::Cause;
  const std::string head = fmt::format("p2p: a {}-byte frame gave way after {} bytes to ", n, received);
  switch (cause) {
    case Cause::kOverPart:
      return head + "a reader whose network group held no more than its fair part of the full "
                    "input share, its own group holding more";
    case Cause::kYounger:
      return head + "an older reader in the full input share, being younger";
    default:
      return head + fmt::format("readers waiting for room, having moved slowest of those waiting, "
                                "too slowly to arrive within {} ms", limit.count());
  }
}

// Reads a large body as its bytes arrive, holding the budget for the bytes received plus the
// read in progress: a peer that announces 16 MiB and stalls holds nothing until it sends, then
// one step. A frame too slow to arrive in time gives way to readers waiting for room
// (FrameStall). Waiting for room is no fault of the link: the deadline moves by the time
// waited, and a wait may last up to the whole time limit of the frame.
Status ReadBudgeted(Conn& conn, std::string& body, size_t n, std::chrono::milliseconds limit,
                    Clock::time_point deadline, base::InputBudget& budget,
                    base::InputBudget::Lease& lease, const std::string& source,
                    std::string_view stranger_group) {
  FrameStall stall(budget, n, limit, Clock::now());
  while (body.size() < n) {
    for (;;) {
      Status ok = conn.WaitReadable(stall.NextCheck(Clock::now(), deadline));
      const Clock::time_point now = Clock::now();
      if (stall.GivesWay(body.size(), now)) return Fail(stall.Reason(), base::ErrorCode::kTimeout);
      if (ok) break;
      if (!ok.error().Is(base::ErrorCode::kTimeout) || now >= deadline) return ok;
    }
    // Room for the whole frame once it really comes: growing by doubling would map, copy and
    // unmap it several times, and under many large frames at once that churn stalls every
    // thread of the process. Untouched room is not resident; the lease bounds what is.
    body.reserve(n);
    if (lease.bytes() <= body.size()) {
      const size_t want = body.size() + std::min(kReadStep, n - body.size());
      const Clock::time_point asked = Clock::now();
      const Clock::time_point room_until = asked + limit;
      stall.WaitingForRoom(asked);
      bool got;
      if (lease.bytes() == 0) {
        auto taken = budget.Acquire(want, room_until, {}, source, stranger_group);
        if ((got = taken.has_value())) {
          lease = std::move(*taken);
          lease.Paced(&stall);
        }
      } else {
        got = lease.Grow(want - lease.bytes(), room_until);
      }
      const Clock::time_point now = Clock::now();
      stall.GotRoom(now);
      if (!got) {
        if (now >= room_until) {
          return Fail(fmt::format("p2p: found no room in the input share for {} ms", limit.count()),
                      base::ErrorCode::kTimeout);
        }
        return Fail(GaveWay(lease.cause(), n, body.size(), limit), base::ErrorCode::kTimeout);
      }
      deadline += now - asked;
    }
    const size_t before = body.size();
    if (Status ok = conn.ReadSome(body, lease.bytes() - body.size(), deadline); !ok) return ok;
    stall.Moved(body.size() - before, lease.bytes(), Clock::now());
  }
  return {};
}

}  // namespace

Result<Inbound> ReadMessage(Conn& conn, std::chrono::milliseconds limit,
                            base::InputBudget* budget, std::string_view stranger_group) {
  base::InputBudget& share = budget ? *budget : base::InputBudget::Peers();
  Clock::time_point deadline = Clock::now() + limit;
  std::string header;
  if (Status ok = conn.ReadFull(header, 4, deadline); !ok) return Fail(ok.error());
  uint32_t n = 0;
  for (char c : header) n = n << 8 | static_cast<uint8_t>(c);
  if (n == 0 || n > kMaxMessageBytes) {
    return Fail(fmt::format("p2p: invalid message length {}", n));
  }
  // Many peers sending large frames at once could otherwise hold gigabytes between them.
  const std::string source(base::InputBudget::SourceOf(conn.RemoteAddr()));
  std::shared_ptr<base::InputBudget::Lease> lease;
  std::string body;
  Status ok;
  if (n > kBudgetedBodyBytes) {
    lease = std::make_shared<base::InputBudget::Lease>();
    ok = ReadBudgeted(conn, body, n, limit, deadline, share, *lease, source, stranger_group);
    // The meter ends with the read.
    lease->Paced(nullptr);
  } else {
    body.reserve(n);
    ok = conn.ReadFull(body, n, deadline);
  }
  if (!ok) {
    // The header arrived, so a stream that ends now ends inside the frame.
    if (ok.error().Is(base::ErrorCode::kEof)) {
      return Fail("unexpected EOF", base::ErrorCode::kUnexpectedEof);
    }
    return Fail(ok.error());
  }
  auto m = ParseBody(std::move(body));
  if (m) {
    m->lease = std::move(lease);
    m->budget = &share;
    m->source = source;
  }
  return m;
}

}  // namespace zelk::p2p
