// Starts that real processes refuse: a second node on a data folder another node holds, more
// miner workers than any machine can use, and a passphrase file that never ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/process.h"
#include "wallet/keys.h"

namespace zelk::e2e {
namespace {

// Derives an address from a fixed key. A rejected key gives an empty string, which the worker test
// asserts against.
std::string Payee() {
  auto w = wallet::FromPrivateKeyHex("c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0000c0de0009");
  return w ? w->Address() : "";
}

TEST(DataDirLock, OneNodeProcessPerDataFolder) {
  TempDir dir;
  const std::string data = dir.Join("data");
  // One argument list serves every start, so each process contends for the same data folder.
  const std::vector<std::string> node = {"node", "--datadir", data, "--p2p", "127.0.0.1:0", "--rpc", ""};
  Zelkmint first(dir, "first", node);
  ASSERT_TRUE(first.WaitForOutput("Press Ctrl-C to stop.\n")) << first.err();

  const std::string in_use = "error: node: data dir " + data + " is in use by another process\n";
  // This runs to completion while the first node still holds the folder. It must fail with status
  // 1 before printing any banner.
  Finished second = RunZelkmint(dir, "second", node);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, in_use);
  EXPECT_EQ(second.out, "");
  // The explorer builds the same node.
  Finished explorer = RunZelkmint(dir, "explorer", {"explorer", "--datadir", data, "--http", "127.0.0.1:0",
                                                    "--p2p", "127.0.0.1:0", "--rpc", ""});
  EXPECT_EQ(explorer.status, 1);
  EXPECT_EQ(explorer.err, in_use);

  // The lock ends with the process that held it.
  first.Kill();
  // The third start succeeds on the same folder only because the killed holder's lock went with
  // it.
  Zelkmint third(dir, "third", node);
  EXPECT_TRUE(third.WaitForOutput("Press Ctrl-C to stop.\n")) << third.err();
}

TEST(WorkerLimit, TooManyWorkersFailAtStart) {
  TempDir dir;
  const std::string payee = Payee();
  ASSERT_FALSE(payee.empty());
  // 5000000000 is past the 32-bit range, and the error quotes it whole, so the value is not
  // wrapped before the 1024 check. The check fires at start, before any output.
  Finished miner = RunZelkmint(dir, "miner", {"miner", "--rpc", "http://127.0.0.1:1", "--address", payee,
                                              "--cpus", "5000000000"});
  EXPECT_EQ(miner.status, 1);
  EXPECT_EQ(miner.err, "error: --cpus 5000000000 is above the limit of 1024 worker threads\n");
  EXPECT_EQ(miner.out, "");

  // The node's --mine path applies the same 1024 cap but reports it with its own message.
  Finished node = RunZelkmint(dir, "node", {"node", "--datadir", dir.Join("data"), "--p2p", "127.0.0.1:0",
                                            "--rpc", "", "--mine", "--miner-address", payee, "--cpus", "5000000000"});
  EXPECT_EQ(node.status, 1);
  EXPECT_EQ(node.err, "error: node: miner worker count 5000000000 is above the limit of 1024\n");
  EXPECT_EQ(node.out, "");
}

TEST(SecretLimits, EndlessPassphraseFileFailsCleanly) {
  TempDir dir;
  // /dev/zero never reaches end of file, so the read must stop at the 1048576-byte cap and fail
  // instead of growing without end.
  Finished f = RunZelkmint(dir, "wallet", {"wallet", "new", "--walletdir", dir.Join("wallets"),
                                           "--passphrase-file", "/dev/zero"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "error: read passphrase file: read /dev/zero: file is larger than 1048576 bytes\n");
  EXPECT_EQ(f.out, "");
}

}  // namespace
}  // namespace zelk::e2e
