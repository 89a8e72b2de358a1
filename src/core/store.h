// The block log: every accepted block as one compact JSON line of "blocks.dat" in the data
// folder, appended and flushed to disk, read back in file order at start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/block.h"

namespace zelk::core {

inline constexpr std::string_view kBlockLogFile = "blocks.dat";
// A line, with its line feed, must fit in this many bytes to be read back.
inline constexpr size_t kMaxBlockLogLine = 16 * 1024 * 1024;

// Refuses a block whose log line would be too long to read back at the next start, so that
// an accepted block can always be replayed.
base::Status CheckBlockFitsLog(const Block& block);

class blockStore {
 public:
  // The system calls through which appends reach the disk; tests replace them to make a
  // write or a flush fail.
  struct FileOps {
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd, off_t size)> ftruncate;
  };

  blockStore(const blockStore&) = delete;
  blockStore& operator=(const blockStore&) = delete;
  ~blockStore();

  // Writes the block's line and flushes it to stable storage. When the write or the flush
  // fails the file is cut back to its size before the append, so a partial line can never
  // join the next one.
  base::Status append(const Block& block);

  // Every block of the log in file order (the order of acceptance), skipping empty lines.
  // A last line without a line feed that does not decode is what a write cut short leaves
  // behind: it is cut off the file with a warning. Any other line that does not decode fails
  // the whole read with "core: corrupt block log: <cause>".
  base::Result<std::vector<Block>> loadAll();

  const std::string& path() const { return path_; }

  void setFileOpsForTest(FileOps ops);

 private:
  friend base::Result<std::unique_ptr<blockStore>> openBlockStore(std::string_view dir);
  blockStore(std::string path, int fd);

  base::Status writeAll(std::string_view data);
  base::Status cutBackTo(off_t size);

  std::mutex mu_;
  std::string path_;
  int fd_;
  FileOps ops_;
  // Set when the file could not be cut back after a failed append: the size it must regain
  // before anything else is written.
  std::optional<off_t> pending_cut_;
  // Set when the log ends with a complete line but no line feed.
  bool needs_newline_ = false;
};

// Creates the data folder and any missing parents, each with mode 0755; an existing folder
// is left as it is. Errors read "core: create data dir: <cause>".
base::Status MakeDataDir(std::string_view dir);

// Creates the folder (mode 0755, parents included) and opens or creates its "blocks.dat"
// (mode 0644) for appending.
base::Result<std::unique_ptr<blockStore>> openBlockStore(std::string_view dir);

}  // namespace zelk::core
