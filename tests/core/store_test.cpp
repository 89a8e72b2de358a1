/*
 * Tests the append-only block log. openBlockStore creates the data folder and blocks.dat, append
 * writes one JSON line per block, and loadAll reads the lines back in file order. Reading
 * tolerates empty lines, CR-LF endings and a final line without a line feed. A torn last line is
 * cut off with a warning, but any other damaged line fails the read. FailingAppendTest swaps the
 * store's write, fsync and ftruncate through setFileOpsForTest. It shows that a failed append
 * leaves no partial line, and that a cut which itself fails is retried before the next write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/reward.h"
#include "core/store.h"

namespace zelk::core {
namespace {

namespace fs = std::filesystem;

// Blocks are not mined. They differ only by height and coinbase recipient, which is enough to tell
// them apart in the log.
Block MakeBlock(uint64_t height, const std::string& to) {
  Block b;
  b.header.version = 1;
  b.header.prev_hash = std::string(64, '0');
  b.header.height = height;
  b.header.bits = 0x1f00ffff;
  b.transactions = {NewCoinbase(to, height, 0)};
  b.SetMerkleRoot();
  return b;
}

class BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelk-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the folder it
    // created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = (root_ / "data").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<blockStore> Open() {
    auto s = openBlockStore(dir_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  std::string LogPath() const { return (fs::path(dir_) / "blocks.dat").string(); }
  void WriteLog(const std::string& bytes) {
    fs::create_directories(dir_);
    std::ofstream(LogPath(), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string ReadLog() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<Block> LoadOk(blockStore& store) {
    auto blocks = store.loadAll();
    EXPECT_TRUE(blocks) << blocks.error().message();
    return blocks ? *blocks : std::vector<Block>{};
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(BlockStoreTest, OpenCreatesFoldersAndAnEmptyLog) {
  dir_ = (root_ / "a" / "b" / "c").string();
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), LogPath());
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((root_ / "a").c_str(), &st), 0);
  // Created folders get 0755 and the log gets 0644, each reduced by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(LoadOk(*store).empty());
  // A log removed behind the store's back reads as empty too.
  fs::remove(LogPath());
  EXPECT_TRUE(LoadOk(*store).empty());
}

TEST_F(BlockStoreTest, OpenFailures) {
  std::ofstream((root_ / "file").string()) << "x";
  // One step of the path is a regular file, so creating the data folder fails with the mkdir error
  // for that step.
  auto s = openBlockStore((root_ / "file" / "sub").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "core: create data dir: mkdir " + (root_ / "file").string() + ": not a directory");

  // With blocks.dat being a folder, opening the log fails.
  fs::create_directories(fs::path(LogPath()));  // blocks.dat is a folder
  s = openBlockStore(dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "core: open block store: open " + LogPath() + ": is a directory");
}

TEST_F(BlockStoreTest, AppendsReadBackInFileOrder) {
  // Rival children of one parent and a branch on one of them, in acceptance order.
  std::vector<Block> blocks = {MakeBlock(2, "b2"), MakeBlock(1, "a1"), MakeBlock(1, "b1"),
                               MakeBlock(3, "b3")};
  {
    auto store = Open();
    ASSERT_TRUE(store);
    // Blocks are stored in the order they were appended, not sorted by height or parent. They read
    // back the same way from the open store and again after reopening.
    for (const Block& b : blocks) ASSERT_TRUE(store->append(b));
    EXPECT_EQ(LoadOk(*store), blocks);
  }
  std::string expected;
  for (const Block& b : blocks) expected += ToJson(b) + "\n";
  EXPECT_EQ(ReadLog(), expected);
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(LoadOk(*reopened), blocks);
}

TEST_F(BlockStoreTest, EmptyLinesCarriageReturnsAndAFinalLineWithoutLineFeed) {
  Block a = MakeBlock(1, "a"), b = MakeBlock(2, "b"), c = MakeBlock(3, "c");
  // Blank lines and CR-LF endings are skipped, and b's line ends without a line feed.
  WriteLog("\n" + ToJson(a) + "\r\n\n\r\n" + ToJson(b));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(LoadOk(*store), (std::vector<Block>{a, b}));
  // The next block must start on a line of its own, not glue onto the last one.
  ASSERT_TRUE(store->append(c));
  EXPECT_EQ(LoadOk(*store), (std::vector<Block>{a, b, c}));
  // append first adds the missing line feed after b, then writes c's line.
  EXPECT_TRUE(ReadLog().ends_with(ToJson(b) + "\n" + ToJson(c) + "\n"));
}

TEST_F(BlockStoreTest, TornLastLineIsCutOffWithAWarning) {
  Block a = MakeBlock(1, "a"), b = MakeBlock(2, "b");
  const std::string first = ToJson(a) + "\n";
  const std::string line_b = ToJson(b);
  // Half of b's line with no line feed looks like an interrupted append.
  WriteLog(first + line_b.substr(0, line_b.size() / 2));
  auto store = Open();
  ASSERT_TRUE(store);
  ::testing::internal::CaptureStderr();
  auto blocks = LoadOk(*store);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(blocks, std::vector<Block>{a});
  // loadAll truncates the file back to the end of the last complete line and warns on stderr
  // instead of failing.
  EXPECT_EQ(ReadLog(), first);
  EXPECT_NE(log.find("[core] block log " + LogPath() + ": cut off an incomplete last line"),
            std::string::npos)
      << log;
  ASSERT_TRUE(store->append(b));
  EXPECT_EQ(LoadOk(*store), (std::vector<Block>{a, b}));
}

TEST_F(BlockStoreTest, CorruptLinesFailTheRead) {
  const std::string a = ToJson(MakeBlock(1, "a"));
  // A damaged line that ends with a line feed, or any damaged line before the last, counts as
  // corruption rather than a torn write, so loadAll fails and leaves the file untouched.
  const std::vector<std::string> logs = {
      a + "\n{\"header\":\n" + a + "\n",  // damaged line in the middle
      a + "\n" + a.substr(0, 20) + "\n",  // damaged last line that did end
      a + "\n{\"header\":{\"bits\":-1}}\n",
      "not json\n" + a,
      "  \n",  // blank but not empty
  };
  for (const std::string& bytes : logs) {
    WriteLog(bytes);
    auto store = Open();
    ASSERT_TRUE(store);
    auto blocks = store->loadAll();
    ASSERT_FALSE(blocks) << bytes;
    EXPECT_TRUE(blocks.error().message().starts_with("core: corrupt block log: "))
        << blocks.error().message();
    EXPECT_EQ(ReadLog(), bytes);  // nothing repaired
  }
}

TEST_F(BlockStoreTest, LinesUpToTheLimitOnly) {
  // The reader takes a line of exactly the limit with its line feed (this one then fails to
  // decode), and refuses one byte more, with or without the line feed.
  WriteLog(std::string(kMaxBlockLogLine - 1, 'x') + "\n");
  auto store = Open();
  ASSERT_TRUE(store);
  auto at_limit = store->loadAll();
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().message().starts_with("core: corrupt block log: "))
      << at_limit.error().message();
  for (const std::string& tail : {std::string("x\n"), std::string("x")}) {
    // One byte more (limit bytes of text, with or without a line feed) is refused by length before
    // any decoding.
    WriteLog(std::string(kMaxBlockLogLine - 1, 'x') + tail);
    auto too_long = store->loadAll();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "core: block log line longer than 16777216 bytes");
  }

  // So a block is stored only when its line fits.
  Block big = MakeBlock(1, "");
  // overhead is the line length of a block with an empty recipient, counting the line feed.
  // Filling `to` with limit - overhead bytes makes the line exactly kMaxBlockLogLine long, because
  // 'x' needs no escaping.
  const size_t overhead = ToJson(big).size() + 1;
  big.transactions[0].to.assign(kMaxBlockLogLine - overhead, 'x');
  EXPECT_TRUE(CheckBlockFitsLog(big));
  big.transactions[0].to.push_back('x');
  // The log is emptied first so that the size check below shows the refused block wrote nothing.
  fs::resize_file(LogPath(), 0);
  auto appended = store->append(big);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(),
            "core: block line of 16777217 bytes exceeds the block log limit of 16777216");
  EXPECT_EQ(fs::file_size(LogPath()), 0u);
}

class FailingAppendTest : public BlockStoreTest {
 protected:
  static blockStore::FileOps Real() {
    return {[](int fd, const void* d, size_t n) { return ::write(fd, d, n); },
            [](int fd) { return ::fsync(fd); },
            [](int fd, off_t size) { return ::ftruncate(fd, size); }};
  }
  // Writes the first half of what it is given, then fails as a full disk does.
  static blockStore::FileOps HalfThenFull() {
    blockStore::FileOps ops = Real();
    // calls lives inside the lambda, so only the first use writes anything: a short write of n / 2
    // bytes, after which every call fails.
    ops.write = [calls = 0](int fd, const void* d, size_t n) mutable -> ssize_t {
      if (calls++ == 0) return ::write(fd, d, n / 2);
      errno = ENOSPC;
      return -1;
    };
    return ops;
  }
};

TEST_F(FailingAppendTest, FailedWriteLeavesNoPartialLine) {
  Block a = MakeBlock(1, "a"), b = MakeBlock(2, "b"), c = MakeBlock(3, "c");
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(a));
  const std::string before = ReadLog();

  store->setFileOpsForTest(HalfThenFull());
  auto st = store->append(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + LogPath() + ": no space left on device");
  // The half line written before the failure is cut back, leaving the log as it was before the
  // append.
  EXPECT_EQ(ReadLog(), before);

  store->setFileOpsForTest(Real());
  ASSERT_TRUE(store->append(c));
  // b is absent, so the failed append left no trace in the log.
  EXPECT_EQ(LoadOk(*store), (std::vector<Block>{a, c}));
}

TEST_F(FailingAppendTest, FailedFlushIsCutBackToo) {
  Block a = MakeBlock(1, "a"), b = MakeBlock(2, "b");
  auto store = Open();
  ASSERT_TRUE(store);
  blockStore::FileOps ops = Real();
  ops.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  store->setFileOpsForTest(ops);
  auto st = store->append(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync " + LogPath() + ": input/output error");
  // A failed sync is handled like a failed write: the fully written line is cut off and the log
  // stays empty.
  EXPECT_EQ(ReadLog(), "");
  store->setFileOpsForTest(Real());
  ASSERT_TRUE(store->append(b));
  EXPECT_EQ(LoadOk(*store), std::vector<Block>{b});
}

TEST_F(FailingAppendTest, CutThatFailsIsRetriedBeforeTheNextWrite) {
  Block a = MakeBlock(1, "a"), b = MakeBlock(2, "b"), c = MakeBlock(3, "c");
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(a));
  const std::string before = ReadLog();

  blockStore::FileOps ops = HalfThenFull();
  ops.ftruncate = [](int, off_t) {
    errno = EROFS;
    return -1;
  };
  store->setFileOpsForTest(ops);
  ASSERT_FALSE(store->append(b));
  // With ftruncate failing, the half line stays in the file.
  EXPECT_NE(ReadLog(), before);  // the half line is still there

  blockStore::FileOps cannot_cut = Real();
  cannot_cut.ftruncate = ops.ftruncate;
  store->setFileOpsForTest(cannot_cut);
  // The store still has a cut pending and tries it again before writing c. Since the cut fails
  // again, c is refused with the repair error.
  auto st = store->append(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "core: repair block log: truncate " + LogPath() + ": read-only file system");

  store->setFileOpsForTest(Real());
  ASSERT_TRUE(store->append(c));
  // With the real operations the pending cut succeeds first, so c's line follows a's directly.
  EXPECT_EQ(ReadLog(), before + ToJson(c) + "\n");
}

}  // namespace
}  // namespace zelk::core
