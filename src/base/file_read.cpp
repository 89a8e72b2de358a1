#include "base/file_read.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zelk::base {
namespace {

constexpr size_t kChunk = 64 * 1024;

// "op path: reason" with the system's message in lower case, as the wallet words its own
// file errors, so callers switching to this reader keep their texts.
Error pathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

}  // namespace

Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string text;
  // One byte past the bound tells a file of exactly max_bytes from a longer one.
  while (text.size() <= max_bytes) {
    const size_t have = text.size();
    const size_t want = std::min(kChunk, max_bytes + 1 - have);
    text.resize(have + want);
    const ssize_t n = ::read(fd, text.data() + have, want);
    const int err = errno;
    text.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return text;
    if (n < 0 && err != EINTR) {
      OPENSSL_cleanse(text.data(), text.size());  // may be a secret
      return Fail(pathError("read", path, err));
    }
  }
  OPENSSL_cleanse(text.data(), text.size());
  return Fail(fmt::format("read {}: file is larger than {} bytes", path, max_bytes));
}

}  // namespace zelk::base
