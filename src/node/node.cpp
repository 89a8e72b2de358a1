/*
 * Builds and runs a node from its Config. New takes the data-dir lock, opens the chain, creates
 * the mempool, the peer server and the services, and builds a miner when mining is set. Start
 * brings up the peer server, then the optional RPC and explorer servers, then the miner. The
 * destructor stops them starting with the miner. The node also serves miners (GetWork,
 * SubmitWork), submits transactions to the mempool and peers, and checks transactions before
 * submission.
 */
#include "node/node.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/bigint.h"
#include "base/clock.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "contracts/registry.h"
#include "core/errors.h"
#include "core/pow.h"
#include "core/state.h"
#include "core/store.h"
#include "escrow/escrow.h"
#include "explorer/indexer.h"
#include "explorer/server.h"
#include "httpx/listener.h"
#include "httpx/server.h"
#include "merchant/merchant.h"
#include "nameservice/registry.h"
#include "node/candidate.h"
#include "node/miner.h"
#include "p2p/conn.h"
#include "wallet/keys.h"

namespace zelk::node {

using base::Fail;

// The affinity mask is counted first, so a process pinned to fewer cores uses that count. It falls
// back to hardware_concurrency, and then to 1.
int LogicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Examples: 0 or -3 give every logical processor, 8 gives 8, and values above INT32_MAX are
// clamped to fit an int.
int MinerWorkers(int64_t cpus) {
  if (cpus <= 0) return LogicalProcessors();
  return cpus > INT32_MAX ? INT32_MAX : static_cast<int>(cpus);
}

// Writes {"block":…,"target":…,"bits":…,"height":…}.
void WriteJson(base::JsonWriter& w, const GetWorkResponse& work) {
  w.BeginObject().Key("block");
  core::WriteJson(w, work.Block);
  w.Key("target").String(work.Target);
  w.Key("bits").Uint(work.Bits);
  w.Key("height").Uint(work.Height);
  w.EndObject();
}

DataDirLock::~DataDirLock() {
  // Closing the descriptor releases the flock; a negative descriptor means nothing is held.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<DataDirLock> LockDataDir(const std::string& dir) {
  // The directory is made first so that open can create the lock file inside it.
  if (auto made = core::MakeDataDir(dir); !made) return Fail(made.error());
  const std::string path = (std::filesystem::path(dir) / kDataDirLockFile).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("node: lock data dir: open {}: {}", path, p2p::ErrnoText(errno)));
  // The descriptor is owned before flock, so each failure below closes it.
  DataDirLock lock(fd);
  // LOCK_NB fails at once instead of blocking; EWOULDBLOCK means another process holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(fmt::format("node: data dir {} is in use by another process", dir));
    return Fail(fmt::format("node: lock data dir: flock {}: {}", path, p2p::ErrnoText(errno)));
  }
  return lock;
}

base::Result<std::unique_ptr<Node>> New(Config cfg) {
  // Taken before the block log is opened: two processes on one log would interleave their
  // appends, and the start-up cut of a torn last line could cut a line the other is writing.
  DataDirLock lock;
  // An empty DataDir takes no lock.
  if (!cfg.DataDir.empty()) {
    auto locked = LockDataDir(cfg.DataDir);
    if (!locked) return Fail(locked.error());
    lock = std::move(*locked);
  }
  auto chain = core::NewBlockchain(cfg.DataDir);
  if (!chain) return Fail(chain.error());
  std::unique_ptr<core::Mempool> mempool = core::NewMempool();
  // The peer server subscribes to the chain here, before anything else can.
  std::unique_ptr<p2p::Server> peers =
      p2p::New(**chain, *mempool, cfg.P2PAddr, cfg.Seeds, cfg.MaxPeers, cfg.Verbose);

  std::unique_ptr<Node> n(new Node(std::move(cfg)));
  n->data_lock_ = std::move(lock);
  n->Chain = std::move(*chain);
  n->Mempool = std::move(mempool);
  n->P2P = std::move(peers);

  // None of the services can fail or starts a thread. The webhook secret is read once; unset
  // or empty, webhooks go out unsigned.
  n->Tags = nameservice::New();
  n->Escrow = escrow::New();
  const char* secret = std::getenv("ZELK_WEBHOOK_SECRET");
  // The merchant's callback calls through this pointer; it is the heap address of the Node that
  // holds Merchant.
  Node* self = n.get();
  n->Merchant = merchant::New(
      [self](const core::Transaction& tx) { return self->SubmitTransaction(tx); },
      secret != nullptr ? secret : "");
  n->Contracts = contracts::New();

  if (n->cfg_.Mine) {
    // The address is checked only when mining is set. Failing here drops the node before any
    // server or thread has started.
    if (!wallet::ValidateAddress(n->cfg_.MinerAddr)) {
      return Fail(fmt::format("node: mining enabled but miner address {} is invalid",
                              base::GoQuote(n->cfg_.MinerAddr)));
    }
    // Checked before MinerWorkers, so only the upper bound is refused; 0 or negative still mean
    // every logical processor.
    if (n->cfg_.MinerCPUs > kMaxMinerWorkers) {
      return Fail(fmt::format("node: miner worker count {} is above the limit of {}", n->cfg_.MinerCPUs,
                              kMaxMinerWorkers));
    }
    n->Miner = NewMiner(*n->Chain, *n->Mempool, n->cfg_.MinerAddr, MinerWorkers(n->cfg_.MinerCPUs));
  }
  return n;
}

Node::Node(Config cfg) : cfg_(std::move(cfg)) {}

Node::~Node() {
  // The miner stops first, so no block it mines reaches the chain while the servers shut down.
  if (Miner) Miner->Stop();
  if (rpc_) rpc_->Shutdown();
  if (explorer_) explorer_->Shutdown();
  if (P2P) P2P->Stop();
}

// A failure returns at once and leaves the earlier parts running; the destructor stops them.
base::Status Node::Start() {
  if (auto started = P2P->Start(); !started) return started;
  if (!cfg_.RPCAddr.empty()) {
    if (auto started = startRPC(cfg_.RPCAddr); !started) return started;
  }
  if (!cfg_.ExplorerAddr.empty()) {
    if (auto started = startExplorer(cfg_.ExplorerAddr); !started) return started;
  }
  if (Miner) {
    if (auto started = Miner->Start(); !started) return started;
  }
  return {};
}

base::Status Node::startExplorer(const std::string& addr) {
  // The whole chain is indexed here, before the site listens; from then on the chain feeds
  // the index, after the peer server's broadcast.
  std::shared_ptr<explorer::Indexer> index = explorer::NewIndexer(*Chain);
  index->Start();
  const p2p::Server* peers = P2P.get();
  const core::Mempool* pool = Mempool.get();
  std::shared_ptr<explorer::Server> site = explorer::NewServer(
      *Chain, index, [peers] { return peers->PeerCount(); },
      [pool] { return static_cast<int64_t>(pool->Size()); });

  auto listener = httpx::Listen(addr);
  if (!listener) return base::Wrap("node: start explorer", listener.error());
  // The address actually bound is read before the listener moves into the server.
  std::string bound = listener->addr();
  // No bearer check: the explorer is public and read-only.
  std::unique_ptr<httpx::Server> server = httpx::NewServer(site->Handler());
  if (auto started = server->Start(std::move(*listener)); !started) {
    return base::Wrap("node: start explorer", started.error());
  }
  explorer_ = std::move(server);
  explorer_bound_ = std::move(bound);
  return {};
}

// The transaction is broadcast only after the mempool accepts it, so a refused transaction is
// never relayed.
base::Status Node::SubmitTransaction(core::Transaction tx) {
  auto shared = std::make_shared<const core::Transaction>(std::move(tx));
  if (auto added = Mempool->Add(shared, *Chain); !added) return added;
  P2P->BroadcastTx(*shared);
  return {};
}

base::Result<GetWorkResponse> Node::GetWork(std::string_view address) const {
  if (!wallet::ValidateAddress(address)) {
    return Fail(fmt::format("node: invalid miner address {}", base::GoQuote(address)));
  }
  GetWorkResponse work;
  work.Block = BuildCandidate(*Chain, *Mempool, address, base::NowSeconds());
  work.Bits = work.Block.header.bits;
  work.Height = work.Block.header.height;
  // Bits never expand beyond 256 bits for a header the chain would take; a larger or negative
  // expansion is shown as zeros, which no hash meets either.
  std::optional<base::Hash32> target = base::BigToHash32(core::TargetFromBits(work.Bits));
  // Always 32 bytes, so the target is 64 hex characters.
  work.Target = base::HexEncode(target ? base::ByteView(*target) : base::ByteView(base::Hash32{}));
  return work;
}

base::Status Node::SubmitWork(core::Block block) {
  // The header's proof of work is checked before the chain sees the block.
  if (!core::CheckProofOfWork(block.header)) return Fail(core::ErrInvalidPoW);
  auto added = AcceptMinedBlock(*Chain, *Mempool, std::move(block));
  if (!added) return Fail(added.error());
  return {};
}

// Returns whether the transaction is acceptable, with a note. Example with the account nonce at 5:
// a tx nonce of 4 is refused; 7 is accepted with a gap note and no balance check; 5 goes on to the
// funds check.
TxCheck Node::CheckTransaction(const core::Transaction& tx) const {
  if (tx.IsCoinbase()) return {false, "coinbase transactions cannot be submitted"};
  if (auto verified = tx.Verify(); !verified) return {false, verified.error().message()};
  const core::Account account = Chain->Account(tx.from);
  if (account.nonce > tx.nonce) {
    return {false, fmt::format("nonce too low: account at {}, tx {}", account.nonce, tx.nonce)};
  }
  if (account.nonce < tx.nonce) {
    return {true, fmt::format("valid but not yet spendable: nonce gap (account at {}, tx {})",
                              account.nonce, tx.nonce)};
  }
  if (!tx.op) {
    // Verify has refused amounts whose sum wraps; saturating keeps this safe regardless.
    const uint64_t need = core::addCapped(tx.amount, tx.fee);
    if (account.balance < need) {
      return {false, fmt::format("insufficient funds: balance {}, need {}", account.balance, need)};
    }
    return {true, ""};
  }
  // A transaction with an op is judged by the chain's CanApply at the current time, not by the
  // balance check above.
  if (auto applies = Chain->CanApply(tx, base::NowSeconds()); !applies) {
    return {false, applies.error().message()};
  }
  return {true, ""};
}

}  // namespace zelk::node
