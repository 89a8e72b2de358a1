// Shared by the stress programs that run a real node: loopback sockets from many source
// addresses, peer frames, bare HTTP requests, and the node's memory figures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelk::stress {

using Clock = std::chrono::steady_clock;

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// "127.0.0.1:port" with a port free at the time of the call.
inline std::string FreeAddr() { return "127.0.0.1:" + std::to_string(FreePort()); }

// A blocking connection to 127.0.0.1:port from `from` (an address in 127.0.0.0/8, or "" for
// the kernel's choice); -1 on failure. A receive buffer of rcvbuf bytes, when given, is set
// before connecting so that the window the client offers stays that small. Connecting, sends
// and receives give up after timeout_s seconds when given.
inline int Dial(int port, const std::string& from, int rcvbuf = 0, int timeout_s = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (timeout_s > 0) {
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if ((!from.empty() && (inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
                         bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)) ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// From 127.0.0.src when src is given: an attacker with many addresses. Sends and receives
// give up after timeout_s seconds.
inline int Connect(int port, int src = 0, int timeout_s = 30) {
  return Dial(port, src == 0 ? std::string() : "127.0.0." + std::to_string(src), 0, timeout_s);
}

// Drops from data's front what went out; false on the first failed send (errno tells why),
// with the unsent tail left in data.
inline bool SendRest(int fd, std::string_view& data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// False on the first failed send; errno tells why.
inline bool SendAll(int fd, std::string_view data) { return SendRest(fd, data); }

// Appends what arrives, at most max bytes at a time; false at the end of the stream.
inline bool ReadSome(int fd, std::string& out, size_t max) {
  std::string buf(max, '\0');
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return false;
  out.append(buf.data(), static_cast<size_t>(n));
  return true;
}

inline std::string FrameOf(std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  f += body;
  return f;
}

// One GET; the whole reply, headers included, or "".
inline std::string HttpGetBody(int port, std::string_view path) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  if (SendAll(fd, req)) {
    while (ReadSome(fd, got, 65536)) {
    }
  }
  close(fd);
  auto body = got.find("\r\n\r\n");
  return body == std::string::npos ? got : got.substr(body + 4);
}

// One GET; the status line's code, or -1.
inline int HttpGet(int port, std::string_view path, int src = 0) {
  int fd = Connect(port, src);
  if (fd < 0) return -1;
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int code = -1;
  if (SendAll(fd, req)) {
    char buf[64] = {};
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n > 12) code = std::atoi(buf + 9);
  }
  close(fd);
  return code;
}

// One POST from 127.0.0.src when src is given; the status line's code, or -1.
inline int HttpPost(int port, std::string_view path, std::string_view body, int src = 0) {
  int fd = Connect(port, src);
  if (fd < 0) return -1;
  std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n";
  int code = -1;
  if (SendAll(fd, req) && SendAll(fd, body)) {
    char buf[64] = {};
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n > 12) code = std::atoi(buf + 9);
  }
  close(fd);
  return code;
}

// Milliseconds until the whole reply to one request (sent with "Connection: close") on a new
// connection from `from` had arrived, or -1 when none came within timeout_s seconds; the
// reply, headers included, into *reply.
inline long TimedRequest(int port, std::string_view request, const std::string& from, int timeout_s = 10,
                         std::string* reply = nullptr) {
  auto start = Clock::now();
  int fd = Dial(port, from, 0, timeout_s);
  std::string got;
  ssize_t n = -1;
  if (fd >= 0 && SendAll(fd, request)) {
    char buf[65536];
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) close(fd);
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (reply) *reply = std::move(got);
  // The server closes once it has replied.
  return n == 0 && ms <= timeout_s * 1000L ? ms : -1;
}

// TimedRequest of one GET.
inline long TimedGet(int port, std::string_view path, const std::string& from, int timeout_s = 10,
                     std::string* reply = nullptr) {
  return TimedRequest(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n",
                      from, timeout_s, reply);
}

// Request waits in milliseconds and the requests that went unanswered.
struct WaitTimes {
  std::vector<long> ms;
  int lost = 0;

  void Add(long wait) {
    if (wait < 0) {
      ++lost;
    } else {
      ms.push_back(wait);
    }
  }
  // The q quantile (0 to 1) of the answered waits; -1 when none was answered.
  long At(double q) const {
    if (ms.empty()) return -1;
    std::vector<long> s = ms;
    std::sort(s.begin(), s.end());
    return s[static_cast<size_t>(q * static_cast<double>(s.size() - 1))];
  }
  long Over(long limit) const { return std::count_if(ms.begin(), ms.end(), [&](long w) { return w > limit; }); }
};

inline long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

inline double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A process's user plus system CPU seconds so far, from /proc; -1 once it is gone.
inline double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
  if (fields.size() < 13) return -1;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Called in a forked child before it execs the node: the node is killed when the bench dies
// early, so it never outlives it. `parent` is the bench's pid, taken before the fork.
inline void DieWithParent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
}

// Work split over every processor.
template <class Fn>
void Parallel(size_t n, Fn fn) {
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> ts;
  for (unsigned w = 0; w < workers; ++w) {
    ts.emplace_back([&, w] {
      for (size_t i = w; i < n; i += workers) fn(i);
    });
  }
  for (auto& t : ts) t.join();
}

// Starts args (args[0] is the program) with its standard output and error written to log_path,
// appended to when append, or the bench's own when log_path is empty; it dies with the bench.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log_path = "",
                   bool append = false) {
  const pid_t bench = getpid();
  std::fflush(stdout);  // else the child writes out what the bench printed so far
  pid_t pid = fork();
  if (pid != 0) return pid;
  DieWithParent(bench);
  if (!log_path.empty() &&
      (!freopen(log_path.c_str(), append ? "a" : "w", stdout) || dup2(fileno(stdout), 2) < 0)) {
    _exit(127);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Starts `binary node` on 127.0.0.1 at the two ports with a verbose log to log_path, plus the
// extra flags; the node dies with the bench.
inline pid_t StartNode(const std::string& binary, const std::filesystem::path& dir, int p2p, int rpc,
                       const std::string& log_path, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {binary, "node", "--datadir", dir.string(),
                                   "--p2p", "127.0.0.1:" + std::to_string(p2p),
                                   "--rpc", "127.0.0.1:" + std::to_string(rpc), "--verbose"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Spawn(args, log_path);
}

// Asks the node to shut down and reaps it; kills it when its shutdown takes over `grace_s`
// seconds, so that a stalled shutdown cannot hang the bench.
inline void StopNode(pid_t pid, int grace_s = 30) {
  kill(pid, SIGTERM);
  auto until = Clock::now() + std::chrono::seconds(grace_s);
  while (Clock::now() < until) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "node did not stop within %d s; killed\n", grace_s);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts `binary` as a node on data folder dir with its peer and RPC listeners on the given
// loopback ports; the node dies with the bench. The node's pid.
inline pid_t StartNode(const std::string& binary, const std::string& dir, int p2p, int rpc) {
  return Spawn({binary, "node", "--datadir", dir, "--p2p", "127.0.0.1:" + std::to_string(p2p), "--rpc",
                "127.0.0.1:" + std::to_string(rpc)});
}

// Waits up to `seconds` for the node's "/healthz"; kills it when it does not come up.
inline bool WaitHealthy(int rpc, pid_t pid, int seconds = 20) {
  auto up = Clock::now() + std::chrono::seconds(seconds);
  while (HttpGet(rpc, "/healthz") != 200) {
    if (Clock::now() > up) {
      std::fprintf(stderr, "node did not start\n");
      kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Asks "/status" every 100 ms until done, timing each answer.
class StatusWatcher {
 public:
  StatusWatcher(int rpc, const std::atomic<bool>& done)
      : thread_([this, rpc, &done] {
          while (!done) {
            auto t0 = Clock::now();
            int code = HttpGet(rpc, "/status");
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            {
              std::lock_guard<std::mutex> g(mu_);
              (code == 200 ? waits_ : failed_).push_back(ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  void Join() { thread_.join(); }
  long Slowest() {
    std::lock_guard<std::mutex> g(mu_);
    long worst = failed_.empty() ? 0 : 1'000'000;
    for (long ms : waits_) worst = std::max(worst, ms);
    return worst;
  }
  void Print(long limit_ms) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<long> w = waits_;
    std::sort(w.begin(), w.end());
    auto at = [&](double q) { return w.empty() ? 0L : w[std::min(w.size() - 1, static_cast<size_t>(q * w.size()))]; };
    long over = std::count_if(w.begin(), w.end(), [&](long ms) { return ms > limit_ms; });
    std::printf("/status during the flood: %zu answered, %zu failed; wait median %ld ms, p99 %ld ms, slowest %ld ms; "
                "%ld over %ld ms\n",
                w.size(), failed_.size(), at(0.5), at(0.99), w.empty() ? 0L : w.back(), over, limit_ms);
  }

 private:
  std::mutex mu_;
  std::vector<long> waits_;
  std::vector<long> failed_;
  std::thread thread_;
};

}  // namespace zelk::stress
