// What a peer server keeps in memory for a peer that sends a branch of blocks whose parents it
// lacks: three frames of about 4 MiB each, blocks at heights 3, 2 and 1 on a made-up parent,
// each one deploy transaction whose specification lists clauses written as {"id":"abc"}
// (13 bytes each in the frame, a 192-byte record each once decoded: within what the JSON
// decoder lets one input byte cost). The attacker answers every "getblock" the
// server sends; the heap in use (mallinfo2) is read before and after, with the link still up.
// Run: build-rel/bench_branch_memory
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/header_hasher.h"
#include "base/json_writer.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "core/pow.h"
#include "core/reward.h"
#include "p2p/message.h"
#include "p2p/server.h"
#include "wallet/keys.h"

namespace {

using namespace zelk;
using namespace std::chrono_literals;

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void Solve(core::Block& b) {
  auto header = b.header.serialize();
  base::HeaderHasher hasher(header);
  auto target = base::BigToHash32(core::TargetFromBits(b.header.bits));
  auto hit = hasher.Search(0, UINT64_MAX, 1, *target);
  b.header.nonce = hit->nonce;
}

core::Block Mine(const std::string& prev, uint64_t height, int64_t time,
                 std::vector<core::Transaction> txs) {
  core::Block b;
  b.header.version = 1;
  b.header.prev_hash = prev;
  b.header.timestamp = time;
  b.header.height = height;
  b.header.bits = core::kPowLimitBits;
  b.transactions = std::move(txs);
  b.SetMerkleRoot();
  Solve(b);
  return b;
}

// The block's JSON with every clause written in its shortest form, and its hash.
std::pair<std::string, std::string> WideBlock(const std::string& prev, uint64_t height,
                                              const std::string& miner, size_t clauses) {
  core::Transaction deploy;
  deploy.from = miner;
  zelkscript::ContractSpec spec;
  zelkscript::Clause clause;
  clause.id = "abc";
  spec.clauses.emplace(clauses, clause);
  deploy.op = core::ContractOp{"deploy", "", std::move(spec), ""};
  core::Block b = Mine(prev, height, 1'800'000'000, {core::NewCoinbase(miner, height, 0), deploy});
  base::JsonWriter w;
  zelkscript::WriteJson(w, clause);
  const std::string long_form = w.Take();
  std::string json = core::ToJson(b);
  std::string out;
  out.reserve(json.size() / 10);
  for (size_t i = 0; i < json.size();) {
    if (json.compare(i, long_form.size(), long_form) == 0) {
      out += R"({"id":"abc"})";
      i += long_form.size();
    } else {
      out += json[i++];
    }
  }
  return {std::move(out), b.Hash()};
}

}  // namespace

int main() {
  const std::string miner = wallet::FromPrivateKeyHex(std::string(63, '0') + "1")->Address();
  auto chain = std::move(*core::NewBlockchain(""));
  core::BlockPtr tip = chain->Tip();
  for (uint64_t h = 1; h <= 2; ++h) {
    core::Block b = Mine(tip->Hash(), h, tip->header.timestamp + 30,
                         {core::NewCoinbase(miner, h, 0)});
    (void)chain->AddBlock(b);
    tip = chain->Tip();
  }
  auto mempool = core::NewMempool();

  // Frames first, so that building them does not count.
  const size_t kClauses = 320'000;  // about 4 MiB
  std::vector<std::string> frames(4);
  std::string prev = std::string(64, 'e');  // a parent nobody has
  for (uint64_t h = 1; h <= 3; ++h) {
    auto [json, hash] = WideBlock(prev, h, miner, kClauses + h);
    const char* head = h == 3 ? R"({"type":"newblock","payload":{"block":)"
                              : R"({"type":"block","payload":{"found":true,"block":)";
    frames[h] = head + json + "}}";
    prev = hash;
  }
  malloc_trim(0);

  auto server = p2p::New(*chain, *mempool, "127.0.0.1:0", {}, -1, false);
  if (!server->Start()) return 1;
  auto fd = p2p::Dial(server->BoundAddr(), 5s);
  if (!fd) return 1;
  p2p::Conn conn(*fd);
  (void)p2p::ReadMessage(conn, 10s);
  (void)p2p::WriteMessage(conn, p2p::Encode(p2p::kHello, p2p::HelloPayload{1, 0, "", "attacker"}), 10s);
  // Settled after the handshake: the mempool request is answered, the getpeers round trip done.
  auto round_trip = [&] {
    (void)p2p::WriteMessage(conn, p2p::Message{"getpeers", "{}"}, 10s);
    std::vector<uint64_t> asked;
    for (;;) {
      auto m = p2p::ReadMessage(conn, 120s);
      if (!m || m->type == "peers") return asked;
      if (m->type == "getblock") asked.push_back(p2p::DecodeGetBlock(*m)->height);
      if (m->type == "getmempool") (void)p2p::WriteMessage(conn, p2p::Message{"mempool", R"({"txs":[]})"}, 10s);
    }
  };
  round_trip();
  malloc_trim(0);
  const size_t before = HeapInUse();
  const long rss_before = RssKiB();

  std::printf("frame bytes: %zu, %zu, %zu\n", frames[3].size(), frames[2].size(), frames[1].size());
  (void)p2p::WriteFrame(conn, frames[3], 60s);
  int sent = 1;
  for (;;) {
    std::vector<uint64_t> asked = round_trip();
    if (asked.empty() || asked.back() < 1 || asked.back() > 2) break;
    (void)p2p::WriteFrame(conn, frames[asked.back()], 60s);
    ++sent;
  }
  malloc_trim(0);
  const size_t after = HeapInUse();
  std::printf("frames sent: %d\n", sent);
  std::printf("heap in use: %.1f MB before, %.1f MB after (+%.1f MB held for the peer)\n",
              before / 1e6, after / 1e6, (double(after) - double(before)) / 1e6);
  std::printf("VmRSS: %.1f MB before, %.1f MB after\n", rss_before / 1024.0, RssKiB() / 1024.0);
  std::fflush(stdout);
  std::_Exit(0);
}
