#include "p2p/message.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace zelk::p2p {

using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;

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
// but an object is an error; fill reads the object's members.
template <class P, class Fill>
Result<P> DecodeRecord(const Inbound& m, std::string_view record, Fill fill) {
  if (!m.payload) return Fail("p2p: message has no payload");
  const json& v = *m.payload;
  P p;
  if (v.is_null()) return p;
  if (!v.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type p2p.{}",
                            base::JsonKindName(v), record));
  }
  if (Status st = fill(v, p); !st) return Fail(st.error());
  return p;
}

Status ReadBlock(const json& obj, std::string_view key, BlockPtr& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto block = core::BlockFromJson(*it);
  if (!block) return Fail(block.error());
  out = std::make_shared<const core::Block>(std::move(*block));
  return {};
}

Status ReadTx(const json& v, TxPtr& out) {
  auto tx = core::TransactionFromJson(v);
  if (!tx) return Fail(tx.error());
  out = std::make_shared<const core::Transaction>(std::move(*tx));
  return {};
}

// The array member, or nullptr when absent or null.
Result<const json*> ReadList(const json& obj, std::string_view key, std::string_view type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}",
                            base::JsonKindName(*it), key, type));
  }
  return &*it;
}

}  // namespace

Result<HelloPayload> DecodeHello(const Inbound& m) {
  return DecodeRecord<HelloPayload>(m, "HelloPayload", [](const json& o, HelloPayload& p) {
    Status st = base::ReadUint32(o, "version", p.version);
    if (st) st = base::ReadUint64(o, "height", p.height);
    if (st) st = base::ReadString(o, "listen_addr", p.listen_addr);
    if (st) st = base::ReadString(o, "node_id", p.node_id);
    return st;
  });
}

Result<PeersPayload> DecodePeers(const Inbound& m) {
  return DecodeRecord<PeersPayload>(m, "PeersPayload", [](const json& o, PeersPayload& p) {
    auto list = ReadList(o, "addrs", "[]string");
    if (!list) return Status(Fail(list.error()));
    if (!*list) return Status();
    for (const json& a : **list) {
      if (!a.is_null() && !a.is_string()) {
        return Status(
            Fail(fmt::format("json: cannot unmarshal {} into Go struct field .addrs of type string",
                             base::JsonKindName(a))));
      }
      p.addrs.push_back(a.is_null() ? std::string() : a.get<std::string>());
    }
    return Status();
  });
}

Result<GetBlockPayload> DecodeGetBlock(const Inbound& m) {
  return DecodeRecord<GetBlockPayload>(m, "GetBlockPayload", [](const json& o, GetBlockPayload& p) {
    return base::ReadUint64(o, "height", p.height);
  });
}

Result<BlockPayload> DecodeBlock(const Inbound& m) {
  return DecodeRecord<BlockPayload>(m, "BlockPayload", [](const json& o, BlockPayload& p) {
    Status st = base::ReadBool(o, "found", p.found);
    if (st) st = ReadBlock(o, "block", p.block);
    return st;
  });
}

Result<NewBlockPayload> DecodeNewBlock(const Inbound& m) {
  return DecodeRecord<NewBlockPayload>(m, "NewBlockPayload", [](const json& o, NewBlockPayload& p) {
    return ReadBlock(o, "block", p.block);
  });
}

Result<NewTxPayload> DecodeNewTx(const Inbound& m) {
  return DecodeRecord<NewTxPayload>(m, "NewTxPayload", [](const json& o, NewTxPayload& p) {
    auto it = o.find("tx");
    if (it == o.end() || it->is_null()) return Status();
    return ReadTx(*it, p.tx);
  });
}

Result<MemPoolPayload> DecodeMempool(const Inbound& m) {
  return DecodeRecord<MemPoolPayload>(m, "MemPoolPayload", [](const json& o, MemPoolPayload& p) {
    auto list = ReadList(o, "txs", "[]*core.Transaction");
    if (!list) return Status(Fail(list.error()));
    if (!*list) return Status();
    for (const json& entry : **list) {
      if (entry.is_null()) continue;
      TxPtr tx;
      if (Status st = ReadTx(entry, tx); !st) return st;
      p.txs.push_back(std::move(tx));
    }
    return Status();
  });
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

Result<Inbound> ParseBody(std::string_view body) {
  auto v = base::ParseJson(body);
  if (!v) return Fail(v.error());
  Inbound m;
  m.bytes = body.size();
  if (v->is_null()) return m;
  if (!v->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type p2p.Message",
                            base::JsonKindName(*v)));
  }
  if (Status st = base::ReadString(*v, "type", m.type); !st) return Fail(st.error());
  if (auto it = v->find("payload"); it != v->end()) m.payload = std::move(*it);
  return m;
}

Result<Inbound> ReadMessage(Conn& conn, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  std::string header;
  if (Status ok = conn.ReadFull(header, 4, deadline); !ok) return Fail(ok.error());
  uint32_t n = 0;
  for (char c : header) n = n << 8 | static_cast<uint8_t>(c);
  if (n == 0 || n > kMaxMessageBytes) {
    return Fail(fmt::format("p2p: invalid message length {}", n));
  }
  std::string body;
  if (Status ok = conn.ReadFull(body, n, deadline); !ok) {
    // The header arrived, so a stream that ends now ends inside the frame.
    if (ok.error().Is(base::ErrorCode::kEof)) {
      return Fail("unexpected EOF", base::ErrorCode::kUnexpectedEof);
    }
    return Fail(ok.error());
  }
  return ParseBody(body);
}

}  // namespace zelk::p2p
