/*
 * Keeps the block log: openBlockStore creates the folder and opens the file for appending, append
 * writes and flushes one encoded line per block, and loadAll replays the lines at start. Every
 * write, flush and truncation goes through ops_, so tests can make any of them fail. Under mu_,
 * append and loadAll share two pieces of state. pending_cut_ is the size a failed append could not
 * restore, and it is applied before the next write. needs_newline_ is set by loadAll when the last
 * line decoded without its line feed, so the next append ends that line first.
 */
#include "core/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json_writer.h"
#include "base/logger.h"

namespace zelk::core {
namespace {

using base::Fail;
using base::Status;
using base::Wrap;

// "<op> <path>: <reason>", the reason in lower case like the rest of the messages.
base::Error pathError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf, and the string copies
  // whichever it is.
  std::string reason = strerror_r(err, buf, sizeof buf);
  // Only the first letter is lowered: "No such file or directory" becomes "open /d/blocks.dat: no
  // such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return base::Error(fmt::format("{} {}: {}", op, path, reason));
}

// mkdir -p with mode 0755 for each folder it creates.
Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  // For "/a/b" the parts are "/", "a" and "b", so the prefixes checked are "/a" and "/a/b"; the
  // root and the empty part left by a trailing slash are skipped.
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    const std::string p = prefix.string();
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(pathError("mkdir", p, ENOTDIR));
      continue;
    }
    if (::mkdir(p.c_str(), 0755) != 0) {
      int err = errno;
      // Another process may create the folder between stat and mkdir; that counts as success if it
      // is a folder.
      if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(pathError("mkdir", p, err));
    }
  }
  return {};
}

base::Error tooLongBlock(size_t bytes) {
  return base::Error(fmt::format("core: block line of {} bytes exceeds the block log limit of {}",
                                 bytes, kMaxBlockLogLine));
}

base::Error tooLongLine() {
  return base::Error(fmt::format("core: block log line longer than {} bytes", kMaxBlockLogLine));
}

base::Result<std::string> encodeLine(const Block& block) {
  base::JsonWriter w;
  WriteJson(w, block);
  if (w.failed()) return Fail("core: encode block: invalid JSON");
  std::string line = w.Take();
  line.push_back('\n');
  // The line feed counts, as in the reader's lf - head + 1 check, so a line accepted here always
  // reads back.
  if (line.size() > kMaxBlockLogLine) return Fail(tooLongBlock(line.size()));
  return line;
}

}  // namespace

Status CheckBlockFitsLog(const Block& block) {
  // Uses the same encoding as append; the newline that append may put in front ends the previous
  // line and does not count towards this one.
  auto line = encodeLine(block);
  if (!line) return Fail(line.error());
  return {};
}

Status MakeDataDir(std::string_view dir) {
  if (auto st = makeDirs(std::filesystem::path{std::string(dir)}); !st) {
    return Wrap("core: create data dir", st.error());
  }
  return {};
}

base::Result<std::unique_ptr<blockStore>> openBlockStore(std::string_view dir) {
  if (auto st = MakeDataDir(dir); !st) return Fail(st.error());
  std::filesystem::path folder{std::string(dir)};
  std::string path = (folder / kBlockLogFile).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Wrap("core: open block store", pathError("open", path, errno));
  return std::unique_ptr<blockStore>(new blockStore(std::move(path), fd));
}

blockStore::blockStore(std::string path, int fd)
    : path_(std::move(path)),
      fd_(fd),
      ops_{[](int f, const void* d, size_t n) { return ::write(f, d, n); },
           [](int f) { return ::fsync(f); },
           [](int f, off_t size) { return ::ftruncate(f, size); }} {}

blockStore::~blockStore() { ::close(fd_); }

void blockStore::setFileOpsForTest(FileOps ops) {
  std::lock_guard<std::mutex> lock(mu_);
  ops_ = std::move(ops);
}

Status blockStore::writeAll(std::string_view data) {
  while (!data.empty()) {
    // Cleared so that a replaced write returning -1 without setting errno reports EIO rather than
    // a stale code; a zero-byte write is also EIO, since retrying it could spin forever.
    errno = 0;
    ssize_t n = ops_.write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(pathError("write", path_, n < 0 && errno != 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status blockStore::cutBackTo(off_t size) {
  if (ops_.ftruncate(fd_, size) != 0) {
    // Left for the next append to retry before it writes.
    pending_cut_ = size;
    return Fail(pathError("truncate", path_, errno));
  }
  pending_cut_.reset();
  return {};
}

Status blockStore::append(const Block& block) {
  auto line = encodeLine(block);
  if (!line) return Fail(line.error());
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_cut_) {
    if (auto st = cutBackTo(*pending_cut_); !st) return Wrap("core: repair block log", st.error());
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(pathError("stat", path_, errno));
  // The size to restore on failure; the newline inserted below lies after it and is removed too.
  const off_t before = st.st_size;
  if (needs_newline_) line->insert(line->begin(), '\n');
  Status result = writeAll(*line);
  if (result && ops_.fsync(fd_) != 0) result = Fail(pathError("sync", path_, errno));
  if (!result) {
    cutBackTo(before);  // on failure pending_cut_ makes the next append retry first
    return result;
  }
  // Cleared only on success, since a failed append leaves the file ending without a line feed
  // again.
  needs_newline_ = false;
  return {};
}

base::Result<std::vector<Block>> blockStore::loadAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // The file is read on its own descriptor while mu_ keeps appends out.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<Block>{};
    return Fail(pathError("open", path_, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<Block> blocks;
  auto decode = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    auto block = ParseBlock(line);
    if (!block) return Wrap("core: corrupt block log", block.error());
    blocks.push_back(std::move(*block));
    return {};
  };

  constexpr size_t kChunk = 1 << 20;
  std::string buf;      // bytes read but not yet split into lines
  off_t buf_start = 0;  // file offset of buf[0]
  struct stat info;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    buf.reserve(std::min<size_t>(static_cast<size_t>(info.st_size), kMaxBlockLogLine) + kChunk);
  }
  for (bool eof = false; !eof;) {
    const size_t searched = buf.size();  // what was there before holds no line feed
    buf.resize(searched + kChunk);
    ssize_t n = ::read(fd, buf.data() + searched, kChunk);
    // Saved right after read, before other calls can change errno.
    int err = errno;
    buf.resize(searched + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (err == EINTR) continue;
      return Fail(pathError("read", path_, err));
    }
    eof = n == 0;
    size_t head = 0;
    // head moves past each line feed, and the search never re-scans the carried-over bytes.
    for (size_t lf; (lf = buf.find('\n', std::max(head, searched))) != std::string::npos;
         head = lf + 1) {
      if (lf - head + 1 > kMaxBlockLogLine) return Fail(tooLongLine());
      if (auto st = decode(std::string_view(buf).substr(head, lf - head)); !st) return Fail(st.error());
    }
    if (head > 0) buf.erase(0, head);
    // buf_start tracks the file offset of the unfinished tail, which is where a torn last line is
    // cut.
    buf_start += static_cast<off_t>(head);
    // Even with its line feed still to come, the line would not fit.
    if (buf.size() >= kMaxBlockLogLine) return Fail(tooLongLine());
  }
  if (!buf.empty()) {
    if (auto st = decode(buf); !st) {
      // A final line without its line feed that does not decode was being written when the
      // process or the machine stopped; the block it held was never on disk in full.
      if (ops_.ftruncate(fd_, buf_start) != 0) {
        return Wrap("core: cut torn block log tail", pathError("truncate", path_, errno));
      }
      base::LogLine("[core] ", fmt::format("block log {}: cut off an incomplete last line of {} "
                                           "bytes ({})",
                                           path_, buf.size(), st.error().message()));
    } else {
      // The block is kept; the next append first ends this line.
      needs_newline_ = true;
    }
  }
  return blocks;
}

}  // namespace zelk::core
