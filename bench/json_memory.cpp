// Peak memory of decoding the worst shapes of JSON input at 1 MiB and 16 MiB, each in a child
// process of its own so that one run's peak (VmHWM) does not hide another's. A shape travels as
// a peer's "newblock" frame (the block's transaction list) and as a "/submitwork" body; the
// same frame parsed into nlohmann's tree is the comparison.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/block.h"
#include "p2p/message.h"
#include "stress_util.h"

namespace {

using namespace zelk;

// A list of n-byte items repeated to fill size bytes.
std::string Repeat(std::string_view item, size_t size) {
  std::string s;
  s.reserve(size + item.size() + 2);
  s += '[';
  while (s.size() + item.size() + 2 <= size) {
    if (s.size() > 1) s += ',';
    s += item;
  }
  s += ']';
  return s;
}

std::string Nested(size_t size) {
  std::string s;
  s.reserve(size + 16);
  s.append(9999, '[');
  s += '"';
  s.append(size > 20010 ? size - 20010 : 0, 'x');
  s += '"';
  s.append(9999, ']');
  return s;
}

std::string LongString(size_t size) {
  std::string s;
  s.reserve(size);
  s += '"';
  s.append(size - 2, 'x');
  s += '"';
  return s;
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
};

std::string Frame(const std::string& list) {
  std::string body;
  body.reserve(list.size() + 80);
  body += R"({"type":"newblock","payload":{"block":{"header":{},"transactions":)";
  body += list;
  body += "}}}";
  return body;
}

// What decoding the smallest input already adds to the peak (pages of code and of the
// allocator touched for the first time), measured in this run: the bound allows for it.
double g_floor = 0;

// Runs f in a child; prints the child's extra peak over its own start and the time taken, and
// returns that extra peak in bytes.
double Measure(const char* shape, size_t size, const char* how,
               const std::function<std::string(size_t)>& make,
               const std::function<void(std::string&)>& f) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string input = make(size);
    const size_t bytes = input.size();
    long before = stress::StatusKiB(getpid(), "VmHWM:");
    auto t0 = std::chrono::steady_clock::now();
    f(input);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    long after = stress::StatusKiB(getpid(), "VmHWM:");
    const double extra = (after - before) * 1024.0;
    const bool within = extra <= 16.0 * bytes + 65536 + g_floor;
    std::printf("%-24s %6.1f MiB  %-16s input %7.1f MiB  extra peak %8.1f MiB (%6.2fx)  %8.1f ms%s\n",
                shape, size / 1048576.0, how, bytes / 1048576.0, extra / 1048576.0,
                extra / bytes, ms, within || std::string_view(how) == "nlohmann tree" ? "" : "  OVER THE BOUND");
    std::fflush(stdout);
    (void)!write(fds[1], &extra, sizeof extra);
    _exit(0);
  }
  close(fds[1]);
  double extra = 0;
  if (read(fds[0], &extra, sizeof extra) != sizeof extra) extra = 0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return extra;
}

}  // namespace

int main() {
  auto empty_block = [](size_t) { return std::string(R"({"header":{},"transactions":[]})"); };
  auto empty_frame = [&](size_t n) {
    return R"({"type":"newblock","payload":{"block":)" + empty_block(n) + "}}";
  };
  const std::function<void(std::string&)> decode_frame = [](std::string& body) {
    auto m = p2p::ParseBody(std::move(body));
    if (m) (void)p2p::DecodeNewBlock(*m);
  };
  const std::function<void(std::string&)> decode_body = [](std::string& body) {
    (void)core::BlockFromFirstJson(body);
  };
  g_floor = HUGE_VAL;  // the floor's own rows are not checked
  g_floor = std::max(Measure("empty block (floor)", 0, "peer frame", empty_frame, decode_frame),
                     Measure("empty block (floor)", 0, "submitwork body", empty_block, decode_body));
  const std::vector<Shape> shapes = {
      {"[{},{},...]", [](size_t n) { return Repeat("{}", n); }},
      {"[0,0,...]", [](size_t n) { return Repeat("0", n); }},
      {"[[],[],...]", [](size_t n) { return Repeat("[]", n); }},
      {"10,000-deep nesting", Nested},
      {"one long string", LongString},
  };
  for (size_t size : {size_t{1} << 20, size_t{16} << 20}) {
    for (const Shape& s : shapes) {
      auto frame = [&](size_t n) { return Frame(s.make(n - 80)); };
      Measure(s.name, size, "peer frame", frame, decode_frame);
      Measure(s.name, size, "submitwork body", s.make,
              decode_body);
      Measure(s.name, size, "nlohmann tree", frame, [](std::string& body) {
        try {
          auto tree = nlohmann::json::parse(body);
          (void)tree.size();
        } catch (const std::exception&) {
        }
      });
    }
    auto block = [](size_t) {
      std::string s = R"({"header":{},"transactions":[)";
      for (int i = 0; i < 100000; ++i) s += i ? ",{}" : "{}";
      return s + "]}";
    };
    if (size == (size_t{1} << 20)) {
      Measure("block, 100,000 {} txs", 0, "submitwork body", block,
              decode_body);
      Measure("block, 100,000 {} txs", 0, "nlohmann tree", block,
              [](std::string& body) { (void)nlohmann::json::parse(body).size(); });
    }
  }
  // A block whose one transaction deploys a spec of ~5.6 million "{}" clauses, and a small
  // block of 5,000 "{}" transactions: records far larger than their text, in lists that grow.
  auto deploy = [](size_t n) {
    std::string s = R"({"header":{},"transactions":[{"op":{"kind":"deploy","spec":{"clauses":)";
    s += Repeat("{}", n - s.size() - 6);
    return s + "}}}]}";
  };
  auto block_of = [](size_t) {
    std::string s = R"({"header":{},"transactions":[)";
    for (int i = 0; i < 5000; ++i) s += i ? ",{}" : "{}";
    return s + "]}";
  };
  const struct {
    const char* name;
    size_t size;
    std::function<std::string(size_t)> make;
  } blocks[] = {
      {"deploy, 5.6M {} clauses", size_t{16} << 20, deploy},
      {"block, 5,000 {} txs", 0, block_of},
  };
  for (const auto& b : blocks) {
    auto frame = [&](size_t n) {
      std::string block = b.make(n ? n - 60 : 0);
      return R"({"type":"newblock","payload":{"block":)" + block + "}}";
    };
    Measure(b.name, b.size, "peer frame", frame, decode_frame);
    Measure(b.name, b.size, "submitwork body", b.make,
            decode_body);
  }
  std::printf("bound: extra peak within %dx the input plus %d KiB and the floor of %.1f MiB (and the "
              "input itself)\n",
              16, 64, g_floor / 1048576.0);
  return 0;
}
