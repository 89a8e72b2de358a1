// A running full node: the chain, the mempool, the peer server, the services and, when mining,
// the built-in miner, built in a fixed order by New and started by Start. It also offers what
// the RPC and the services call: submitting transactions, issuing and accepting mining work,
// and a dry check of a transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/block.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "core/transaction.h"
#include "explorer/block_json.h"
#include "httpx/shared_replies.h"
#include "node/config.h"
#include "node/list_replies.h"
#include "p2p/server.h"

namespace zelk::base {
class JsonWriter;
}
namespace zelk::httpx {
class Server;
class ResponseWriter;
class Request;
}  // namespace zelk::httpx
namespace zelk::nameservice {
class Registry;
}
namespace zelk::escrow {
class Service;
}
namespace zelk::merchant {
class Service;
}
namespace zelk::contracts {
class Registry;
}

namespace zelk::node {

class Miner;

// Work for an external miner: the reply of "/getwork".
struct GetWorkResponse {
  core::Block Block;   // coinbase first, header nonce 0
  std::string Target;  // the full target, 64 lower-case hexadecimal digits
  uint32_t Bits = 0;
  uint64_t Height = 0;
};

// {"block":…,"target":…,"bits":…,"height":…}
void WriteJson(base::JsonWriter& w, const GetWorkResponse& work);

// The outcome of a dry check: never an error, a flag and the reason ("" when there is none).
struct TxCheck {
  bool valid = false;
  std::string reason;
};

// An exclusive lock on a data folder, released when its descriptor closes.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~DataDirLock();

 private:
  int fd_ = -1;
};

// The lock file inside the data folder.
inline constexpr std::string_view kDataDirLockFile = ".lock";

// Creates the folder like the block log does and locks it (flock, exclusive, not waiting).
// A folder another process holds fails with "node: data dir %s is in use by another process".
base::Result<DataDirLock> LockDataDir(const std::string& dir);

class Node {
  // First, so that it is released last, after the chain has closed its block log.
  DataDirLock data_lock_;

 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // A running node is never torn down (the process ends instead); tests do, and this stops
  // the miner, the RPC and explorer servers and the peer server before anything they use
  // goes away.
  ~Node();

  // Set once by New and never replaced.
  std::unique_ptr<core::Blockchain> Chain;
  std::unique_ptr<core::Mempool> Mempool;
  std::unique_ptr<p2p::Server> P2P;
  std::unique_ptr<node::Miner> Miner;  // null unless mining is on
  // The in-memory services, built by New in this order; the RPC's service routes use them.
  std::shared_ptr<nameservice::Registry> Tags;
  std::shared_ptr<escrow::Service> Escrow;
  std::shared_ptr<merchant::Service> Merchant;
  std::shared_ptr<contracts::Registry> Contracts;

  // Starts, in order, the peer server, the RPC server (when its address is set), the explorer
  // (when its address is set) and the miner. The first error is returned at once; what was
  // already started keeps running.
  base::Status Start();

  // Admits the transaction to the mempool, then relays it to every peer on this thread.
  base::Status SubmitTransaction(core::Transaction tx);
  // A fresh candidate paying address, built the way the built-in miner builds its own.
  base::Result<GetWorkResponse> GetWork(std::string_view address) const;
  // Accepts a solved block from anywhere. When it becomes the tip the mempool loses its
  // transactions and whatever the new tip has made stale; a block stored on a side branch
  // leaves the mempool as it was.
  base::Status SubmitWork(core::Block block);
  // Whether the transaction could be admitted now, and why not; changes nothing.
  TxCheck CheckTransaction(const core::Transaction& tx) const;

  const Config& config() const { return cfg_; }
  // The RPC server's bound address ("127.0.0.1:41234"), "" when it is not serving.
  const std::string& RPCBoundAddr() const { return rpc_bound_; }
  // The explorer's bound address, "" when it is not serving.
  const std::string& ExplorerBoundAddr() const { return explorer_bound_; }
  // The RPC's replies that list the mempool and the contract registry.
  ListReplies& listReplies() { return *lists_; }
  // The RPC's block replies, by the explorer's rule.
  explorer::BlockReplies& blockReplies() { return blocks_; }

 private:
  friend base::Result<std::unique_ptr<Node>> New(Config cfg);

  explicit Node(Config cfg);

  base::Status startRPC(const std::string& addr);
  base::Status startExplorer(const std::string& addr);

  // Chain routes of the RPC.
  void handleStatus(httpx::ResponseWriter& w, httpx::Request& r);
  void handleBalance(httpx::ResponseWriter& w, httpx::Request& r);
  void handleAccount(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSend(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSubmitTx(httpx::ResponseWriter& w, httpx::Request& r);
  void handleBlock(httpx::ResponseWriter& w, httpx::Request& r);
  void handleGetWork(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSubmitWork(httpx::ResponseWriter& w, httpx::Request& r);
  void handleMempool(httpx::ResponseWriter& w, httpx::Request& r);
  void handleVerify(httpx::ResponseWriter& w, httpx::Request& r);
  void handlePeers(httpx::ResponseWriter& w, httpx::Request& r);
  void handleHealth(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSupply(httpx::ResponseWriter& w, httpx::Request& r);
  void handleChainContract(httpx::ResponseWriter& w, httpx::Request& r);

  Config cfg_;
  std::unique_ptr<httpx::Server> rpc_;
  // Blocks' JSON, built once while many ask.
  httpx::SharedReplies replies_;
  // After replies_, which it uses; shared with the contract routes.
  std::shared_ptr<ListReplies> lists_ = std::make_shared<ListReplies>(replies_);
  explorer::BlockReplies blocks_{replies_};
  std::string rpc_bound_;
  // Kept only so that a test's teardown can stop it; the index and site live in its handler.
  std::unique_ptr<httpx::Server> explorer_;
  std::string explorer_bound_;
};

// Logical processors this process may run on (at least 1).
int LogicalProcessors();
// The most miner workers a configuration may ask for. Far above the logical processors of any
// machine this runs on, and few enough threads for any of them to start.
inline constexpr int64_t kMaxMinerWorkers = 1024;
// Miner workers for a configured count: the count when above 0, else LogicalProcessors().
int MinerWorkers(int64_t cpus);

// Builds a node: the data folder locked, the chain opened from it, the mempool, the peer
// server (the chain's first subscriber), the services and, when mining is on, the miner.
// Starts nothing. With mining on, a worker count above kMaxMinerWorkers fails with
// "node: miner worker count %d is above the limit of 1024".
base::Result<std::unique_ptr<Node>> New(Config cfg);

}  // namespace zelk::node
