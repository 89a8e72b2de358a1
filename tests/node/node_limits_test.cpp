// What a node refuses to be built with: a data folder another node holds, and more miner
// workers than any machine can use.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/test_chain.h"
#include "node/node.h"
#include "wallet/temp_dir.h"

namespace zelk::node {
namespace {

using core::testing::TestWallet;
using zelk::testing::ReadText;
using zelk::testing::TempDir;

TEST(NodeDataDir, ASecondNodeIsRefusedBeforeItTouchesTheBlockLog) {
  TempDir dir;
  const Config cfg{.DataDir = dir.Join("fresh/data"), .P2PAddr = "127.0.0.1:0"};
  auto first = New(cfg);
  ASSERT_TRUE(first) << first.error().message();

  // The first node is in the middle of writing a line; a second start must neither refuse it
  // as corrupt nor cut it off as a torn tail.
  const std::string log = cfg.DataDir + "/blocks.dat";
  std::ofstream(log, std::ios::app) << "{\"header\":{\"version\":1";
  auto second = New(cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "node: data dir " + cfg.DataDir + " is in use by another process");
  EXPECT_EQ(ReadText(log), "{\"header\":{\"version\":1");

  // The lock goes with the node.
  std::ofstream(log, std::ios::trunc).flush();
  first->reset();
  auto third = New(cfg);
  ASSERT_TRUE(third) << third.error().message();

  // Nodes without a data folder share nothing.
  auto memory1 = New(Config{.P2PAddr = "127.0.0.1:0"});
  auto memory2 = New(Config{.P2PAddr = "127.0.0.1:0"});
  EXPECT_TRUE(memory1 && memory2);
}

TEST(NodeNew, MinerWorkerCountAboveTheLimitIsRefused) {
  TempDir dir;
  struct Case {
    int64_t cpus;
    bool mine;
    const char* error;  // nullptr: built
  } cases[] = {
      {kMaxMinerWorkers, true, nullptr},
      {0, true, nullptr},
      {kMaxMinerWorkers + 1, true, "node: miner worker count 1025 is above the limit of 1024"},
      {5'000'000'000, true, "node: miner worker count 5000000000 is above the limit of 1024"},
      {5'000'000'000, false, nullptr},  // not read without mining
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpus);
    auto built = New(Config{.DataDir = dir.path(), .P2PAddr = "127.0.0.1:0", .Mine = c.mine,
                            .MinerAddr = TestWallet(0).Address(), .MinerCPUs = c.cpus});
    if (c.error == nullptr) {
      EXPECT_TRUE(built) << built.error().message();
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelk::node
