// Client commands run in this process against a fake node: their output captured, HOME a folder
// of the suite's own with a signer's keystore, and a node that takes transactions.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/capture.h"
#include "cli/rpc.h"
#include "core/transaction.h"
#include "rpcclient/fake_node.h"
#include "wallet/keys.h"
#include "wallet/keystore.h"
#include "wallet/temp_dir.h"

namespace zelk::cli::testing {

// Runs body here with standard output and error sent to memory files: its status and what it
// wrote. (Forking instead would copy locks that the fake node's thread may hold at that moment.)
inline Captured CaptureHere(const std::function<int()>& body) {
  std::fflush(nullptr);
  const int saved_out = dup(1), saved_err = dup(2);
  const int out = memfd_create("stdout", 0), err = memfd_create("stderr", 0);
  dup2(out, 1);
  dup2(err, 2);
  Captured run;
  run.status = body();
  std::fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

// HOME is home while the object lives, and no RPC token or wallet passphrase leaks in from the
// machine running the tests.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
    unsetenv(kRpcTokenEnv);
    unsetenv("ZELK_WALLET_PASSPHRASE");
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    unsetenv(kRpcTokenEnv);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> old_;
};

// A suite whose HOME holds a signer's plain keystore, written once for the whole suite since
// keystore saves are synced to disk. Suite is the deriving fixture, so each keeps its own.
template <class Suite>
class SignerSuite : public ::testing::Test {
 protected:
  // Makes the folder and saves the wallet of key_hex in it as keystore.
  static bool SetUpSigner(std::string_view key_hex, const std::string& keystore) {
    home_ = new zelk::testing::TempDir();
    auto w = wallet::FromPrivateKeyHex(key_hex);
    if (!w) return false;
    wallet_ = new wallet::Wallet(*w);
    return wallet::Save(*wallet_, home_->Join(keystore), "").has_value();
  }
  static void TearDownTestSuite() {
    delete wallet_;
    delete home_;
    wallet_ = nullptr;
    home_ = nullptr;
  }

  void SetUp() override { env_.emplace(home_->path()); }
  void TearDown() override { env_.reset(); }

  static inline zelk::testing::TempDir* home_ = nullptr;
  static inline wallet::Wallet* wallet_ = nullptr;

 private:
  std::optional<ScopedHome> env_;
};

// A node holding one account, answered with account(); "/tx" admits every transaction, hands
// it to keep and pools it, and "/mempool" lists the pooled ones as the node writes them.
inline rpcclient::testing::FakeNode::Handler TxNode(std::function<std::string()> account,
                                                    std::function<void(const core::Transaction&)> keep) {
  using rpcclient::testing::Json;
  auto pooled = std::make_shared<std::vector<std::string>>();
  return [account = std::move(account), keep = std::move(keep), pooled](const rpcclient::testing::Request& r) {
    if (r.path == "/account") return Json(200, account());
    if (r.path == "/mempool") {
      std::string list;
      for (const std::string& tx : *pooled) list += (list.empty() ? "" : ",") + tx;
      return Json(200, "{\"size\":" + std::to_string(pooled->size()) + ",\"transactions\":[" + list + "]}\n");
    }
    if (r.path == "/tx" && r.method == "POST") {
      auto tx = core::TransactionFromFirstJson(r.body);
      if (!tx) return Json(400, "{\"error\":\"invalid transaction json\"}\n");
      keep(*tx);
      pooled->push_back(core::ToJson(*tx));
      return Json(200, "{\"status\":\"accepted\",\"txid\":\"" + tx->ID() + "\"}\n");
    }
    return rpcclient::testing::Response{404, "404 page not found\n", "text/plain; charset=utf-8"};
  };
}

}  // namespace zelk::cli::testing
