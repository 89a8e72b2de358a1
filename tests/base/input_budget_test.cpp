#include "base/input_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::base {
namespace {

using Clock = InputBudget::Clock;
using namespace std::chrono_literals;

Clock::time_point In(Clock::duration d) { return Clock::now() + d; }

// Starts Acquire on another thread; the future holds the lease or nullopt.
std::future<std::optional<InputBudget::Lease>> AcquireAsync(InputBudget& b, size_t bytes,
                                                            Clock::time_point deadline) {
  return std::async(std::launch::async, [&b, bytes, deadline] { return b.Acquire(bytes, deadline); });
}

// True while the reader is still waiting, looked at after a while.
template <typename T>
bool Pending(std::future<T>& f) {
  return f.wait_for(200ms) == std::future_status::timeout;
}

TEST(InputBudget, LeasesHoldAndGiveBack) {
  InputBudget b(100);
  {
    auto a = b.Acquire(60, In(10s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes(), 60u);
    EXPECT_EQ(b.in_use(), 60u);
    InputBudget::Lease moved = std::move(*a);
    EXPECT_EQ(a->bytes(), 0u);
    EXPECT_EQ(b.in_use(), 60u);
    ASSERT_TRUE(moved.Grow(40, In(10s)));
    EXPECT_EQ(moved.bytes(), 100u);
    EXPECT_EQ(b.in_use(), 100u);
    // Full: a grow that cannot fit before its deadline changes nothing.
    EXPECT_FALSE(moved.Grow(1, In(20ms)));
    EXPECT_EQ(moved.bytes(), 100u);
    moved = InputBudget::Lease();  // assigning over gives the bytes back
    EXPECT_EQ(b.in_use(), 0u);
  }
  EXPECT_EQ(b.in_use(), 0u);
  EXPECT_FALSE(InputBudget::Lease().Grow(1, In(1s)));
}

TEST(InputBudget, MoreThanTheWholeBudgetFailsAtOnce) {
  InputBudget b(100);
  EXPECT_TRUE(b.Acquire(100, Clock::now()));  // fits: no wait, so a passed deadline is fine
  auto f = AcquireAsync(b, 101, Clock::time_point::max());
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  auto a = b.Acquire(50, In(10s));
  EXPECT_FALSE(a->Grow(51, Clock::time_point::max()));
}

TEST(InputBudget, PeersAndHttpHoldSeparateSharesOfOneBound) {
  InputBudget& peers = InputBudget::Peers();
  InputBudget& http = InputBudget::Http();
  EXPECT_NE(&peers, &http);
  EXPECT_EQ(peers.capacity() + http.capacity(), 256u << 20);
  EXPECT_EQ(peers.source_part(), peers.capacity() / 8);
  EXPECT_EQ(http.source_part(), http.capacity() / 8);
  // Peers holding all of theirs leave the HTTP share untouched.
  auto all = peers.Acquire(peers.capacity() - peers.in_use(), In(1s));
  ASSERT_TRUE(all);
  EXPECT_TRUE(http.Acquire(1 << 20, Clock::now()));

  EXPECT_EQ(&InputBudget::ForDecoders(), &http);
  {
    InputBudget::DecoderScope scope(peers, InputBudget::kPeerDecodeWait);
    EXPECT_EQ(&InputBudget::ForDecoders(), &peers);
  }
  EXPECT_EQ(&InputBudget::ForDecoders(), &http);
}

TEST(InputBudget, SourceIsTheHostOfAnAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.5:8080", "127.0.0.5"},
      {"[::1]:8338", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"::1", "::1"},  // no port to strip
      {"host", "host"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(InputBudget::SourceOf(in), want) << in;
}

TEST(InputBudget, OneSourceHoldsAtMostItsPartWhileOthersWait) {
  InputBudget b(100, 20);
  auto a1 = b.Acquire(20, In(1s), {}, "a");
  ASSERT_TRUE(a1);
  // Nobody else waits: a source may go past its part.
  auto a2 = b.Acquire(10, Clock::now(), {}, "a");
  ASSERT_TRUE(a2);
  EXPECT_EQ(b.held_by("a"), 30u);
  auto c = b.Acquire(70, In(1s), {}, "c");
  ASSERT_TRUE(c);

  auto from_a = std::async(std::launch::async, [&] { return b.Acquire(5, In(30s), {}, "a"); });
  ASSERT_TRUE(Pending(from_a));
  auto from_b = std::async(std::launch::async, [&] { return b.Acquire(5, In(30s), {}, "b"); });
  ASSERT_TRUE(Pending(from_b));
  // Ten bytes free, "a" first in line but at its part: "b" goes ahead of it.
  a2.reset();
  ASSERT_EQ(from_b.wait_for(30s), std::future_status::ready);
  auto got_b = from_b.get();
  ASSERT_TRUE(got_b);
  // Nobody else waits now, so "a" is served too.
  ASSERT_EQ(from_a.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(from_a.get());
  EXPECT_EQ(b.held_by("a"), 20u);  // the lease went out of scope with the future
  EXPECT_EQ(b.held_by("b"), 5u);
}

// Readers from sources that each hold past their part, with nobody else waiting, are served
// oldest first rather than passing each other over while there is room.
TEST(InputBudget, SourcesPastTheirPartDoNotPassEachOtherOver) {
  InputBudget b(100, 20);
  auto a = b.Acquire(25, Clock::now(), {}, "a");
  auto c = b.Acquire(25, Clock::now(), {}, "c");
  auto filler = b.Acquire(50, Clock::now());
  ASSERT_TRUE(a && c && filler);
  auto from_a = std::async(std::launch::async, [&] { return b.Acquire(5, In(60s), {}, "a"); });
  auto from_c = std::async(std::launch::async, [&] { return b.Acquire(5, In(60s), {}, "c"); });
  for (int i = 0; i < 3000 && b.waiting() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.waiting(), 2u);
  filler.reset();
  ASSERT_EQ(from_a.wait_for(90s), std::future_status::ready);
  ASSERT_EQ(from_c.wait_for(90s), std::future_status::ready);
  EXPECT_TRUE(from_a.get());
  EXPECT_TRUE(from_c.get());
}

TEST(InputBudget, ServedInArrivalOrder) {
  InputBudget b(100);
  auto holder = b.Acquire(60, In(10s));
  auto big = AcquireAsync(b, 100, In(30s));
  ASSERT_TRUE(Pending(big));
  // 40 bytes are free, but the big reader came first: a small one waits behind it.
  auto small = AcquireAsync(b, 10, In(30s));
  ASSERT_TRUE(Pending(small));
  holder.reset();
  ASSERT_EQ(big.wait_for(30s), std::future_status::ready);
  auto big_lease = big.get();
  ASSERT_TRUE(big_lease);
  ASSERT_TRUE(Pending(small));
  big_lease.reset();
  ASSERT_EQ(small.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(small.get());
}

TEST(InputBudget, FirstInLineGivingUpLetsTheNextOneIn) {
  InputBudget b(100);
  auto holder = b.Acquire(60, In(10s));
  auto big = AcquireAsync(b, 100, In(2s));
  ASSERT_TRUE(Pending(big));
  auto small = AcquireAsync(b, 40, In(30s));
  // No bytes come back: the small reader gets in once the big one's deadline passes.
  ASSERT_EQ(small.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(small.get());
  EXPECT_FALSE(big.get());
}

// Grows the lease in steps of `step` up to `goal` on another thread. A reader that gets there
// is done and gives its bytes back; one that fails keeps its lease in the result.
std::future<std::pair<bool, InputBudget::Lease>> GrowAsync(InputBudget::Lease lease, size_t step,
                                                           size_t goal, Clock::time_point deadline) {
  return std::async(std::launch::async, [held = std::move(lease), step, goal, deadline]() mutable {
    InputBudget::Lease lease = std::move(held);  // the task's copy of the lambda outlives the run
    while (lease.bytes() < goal) {
      if (!lease.Grow(step, deadline)) return std::pair(false, std::move(lease));
    }
    return std::pair(true, InputBudget::Lease());
  });
}

// Every reader holds a quarter of a full share and needs 40: each waits for the others, and
// without a way out none completes before its deadline.
TEST(InputBudget, YoungerReadersGiveWaySoAFullShareNeverLocks) {
  InputBudget b(100);
  const auto deadline = In(60s);
  std::vector<InputBudget::Lease> leases;  // oldest first
  for (int i = 0; i < 4; ++i) leases.push_back(std::move(*b.Acquire(25, Clock::now())));
  // The youngest waits first, so it is in line whatever the order the others start in.
  auto youngest = GrowAsync(std::move(leases[3]), 5, 40, deadline);
  for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.waiting(), 1u);
  std::vector<std::future<std::pair<bool, InputBudget::Lease>>> older;
  for (int i = 2; i >= 0; --i) older.push_back(GrowAsync(std::move(leases[i]), 5, 40, deadline));
  for (auto& f : older) {
    ASSERT_EQ(f.wait_for(90s), std::future_status::ready);
    EXPECT_TRUE(f.get().first);
  }
  ASSERT_EQ(youngest.wait_for(90s), std::future_status::ready);
  auto [done, lease] = youngest.get();
  EXPECT_FALSE(done);
  EXPECT_EQ(lease.bytes(), 0u);  // gave its bytes away
  EXPECT_EQ(b.in_use(), 0u);
}

// A fixed pace for a paced lease.
struct FixedPace final : InputBudget::PaceMeter {
  explicit FixedPace(double pace, bool in_time = false) : pace(pace), in_time(in_time) {}
  double BytesPerSecond() const noexcept override { return pace; }
  bool InTime() const noexcept override { return in_time; }
  double pace;
  bool in_time;
};

// Paced readers that all wait to grow in a full share: the one that moved slowest lately gives
// way, whatever its age, the oldest included; the fast young one completes. A reader not yet
// measured (just back from waiting for room) is not judged slow: among such readers the
// youngest gives way, as among unpaced ones. Nor is one whose pace brings it in within its
// limit, however slow beside the others.
TEST(InputBudget, PacedReadersGiveWaySlowestFirstWhateverTheirAge) {
  const FixedPace slow(10), fast(1e6), unmeasured(InputBudget::PaceMeter::kUnmeasured);
  const FixedPace slow_in_time(10, true), faster(1000);
  struct Case {
    std::vector<const FixedPace*> paces;  // oldest first
    std::vector<bool> done;
  };
  const Case cases[] = {
      {{&slow, &fast, &fast}, {false, true, true}},
      {{&unmeasured, &unmeasured, &unmeasured}, {true, true, false}},
      {{&slow_in_time, &faster, &fast}, {true, false, true}},
  };
  for (const Case& c : cases) {
    InputBudget b(100);
    std::vector<InputBudget::Lease> leases;
    for (const FixedPace* pace : c.paces) {
      leases.push_back(std::move(*b.Acquire(30, Clock::now())));
      leases.back().Paced(pace);
    }
    // The youngest takes the free room and waits before the others ask, so that every reader
    // waits when the first in line finds the share stuck.
    std::vector<std::future<std::pair<bool, InputBudget::Lease>>> growing(leases.size());
    growing.back() = GrowAsync(std::move(leases.back()), 5, 45, In(60s));
    for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(b.waiting(), 1u);
    for (size_t i = 0; i + 1 < leases.size(); ++i) growing[i] = GrowAsync(std::move(leases[i]), 5, 45, In(60s));
    std::vector<bool> done;
    for (auto& f : growing) {
      ASSERT_EQ(f.wait_for(90s), std::future_status::ready);
      auto [ok, lease] = f.get();
      done.push_back(ok);
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(b.in_use(), 0u);
  }
}

// A paced reader that waits alone to grow, however slow, is slower than nobody: it keeps its
// bytes and waits for room rather than giving them up for no one.
TEST(InputBudget, AReaderWaitingAloneDoesNotGiveItselfUp) {
  InputBudget b(100);
  const FixedPace slow(10);
  auto holder = b.Acquire(70, Clock::now());
  auto lease = b.Acquire(30, Clock::now());
  ASSERT_TRUE(holder && lease);
  lease->Paced(&slow);
  auto grown = GrowAsync(std::move(*lease), 5, 35, In(30s));
  std::this_thread::sleep_for(3 * InputBudget::kGiveWayAfter);
  ASSERT_EQ(grown.wait_for(0s), std::future_status::timeout);
  holder.reset();
  ASSERT_EQ(grown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(grown.get().first);
}

// A paced reader whose pace cannot bring it in before its deadline holds room that serves
// nobody: it is passed over and gives way even to a newcomer that has taken nothing. One that
// arrives in time, or is not yet measured, keeps its bytes however slow, and the newcomer waits.
TEST(InputBudget, AReaderTooSlowToArriveInTimeGivesWayEvenToANewcomer) {
  const FixedPace late(10), slow_in_time(10, true), unmeasured(InputBudget::PaceMeter::kUnmeasured);
  struct Case {
    const char* name;
    const FixedPace* pace;
    bool gives_way;
  } cases[] = {
      {"too slow to arrive in time", &late, true},
      {"slow but in time", &slow_in_time, false},
      {"not yet measured", &unmeasured, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputBudget b(100);
    auto holder = b.Acquire(70, Clock::now());
    auto paced = b.Acquire(30, Clock::now());
    ASSERT_TRUE(holder && paced);
    paced->Paced(c.pace);
    auto grown = GrowAsync(std::move(*paced), 5, 35, In(60s));
    for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(b.waiting(), 1u);
    auto newcomer = AcquireAsync(b, 20, In(60s));
    if (c.gives_way) {
      ASSERT_EQ(newcomer.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(newcomer.get());
      ASSERT_EQ(grown.wait_for(30s), std::future_status::ready);
      auto [done, lease] = grown.get();
      EXPECT_FALSE(done);
      EXPECT_EQ(lease.cause(), InputBudget::Cause::kSlowest);
      EXPECT_EQ(lease.bytes(), 0u);
    } else {
      std::this_thread::sleep_for(3 * InputBudget::kGiveWayAfter);
      ASSERT_TRUE(Pending(newcomer));
      ASSERT_TRUE(Pending(grown));
      holder.reset();
      ASSERT_EQ(grown.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(grown.get().first);
      ASSERT_EQ(newcomer.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(newcomer.get());
    }
  }
}

// Where a budget sets by_age_after, a paced reader not found late gives way by age only once
// the older reader has waited that long: a late reader that was reading, not waiting, when
// the older one began to wait gives way first when it asks for more, and the younger reader on
// pace keeps its bytes. With no late reader, the younger gives way by age once the time is up.
TEST(InputBudget, ALateReaderGivesWayBeforeOneOnPaceGivesWayByAge) {
  const FixedPace late(10), on_pace(1e6, true);
  for (const bool late_reader_asks : {true, false}) {
    SCOPED_TRACE(late_reader_asks ? "a late reader asks for more" : "no late reader");
    const auto by_age_after = late_reader_asks ? 60s : 3s;
    InputBudget b(100, SIZE_MAX, 0, by_age_after);
    auto older = b.Acquire(30, Clock::now());
    auto younger = b.Acquire(30, Clock::now());
    auto reading = b.Acquire(40, Clock::now());
    ASSERT_TRUE(older && younger && reading);
    younger->Paced(&on_pace);
    reading->Paced(&late);
    auto young_grew = GrowAsync(std::move(*younger), 5, 35, In(90s));
    for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(b.waiting(), 1u);
    const auto began = Clock::now();
    auto old_grew = GrowAsync(std::move(*older), 5, 35, In(90s));
    // Well past the time the older one may make others give way.
    std::this_thread::sleep_for(4 * InputBudget::kGiveWayAfter);
    if (late_reader_asks) {
      ASSERT_TRUE(Pending(young_grew));
      EXPECT_FALSE(reading->Grow(5, In(30s)));
      EXPECT_EQ(reading->cause(), InputBudget::Cause::kSlowest);
      ASSERT_EQ(old_grew.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(old_grew.get().first);
    } else {
      ASSERT_EQ(old_grew.wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(old_grew.get().first);
      EXPECT_GE(Clock::now() - began, by_age_after);
      ASSERT_EQ(young_grew.wait_for(30s), std::future_status::ready);
      auto [done, lease] = young_grew.get();
      EXPECT_FALSE(done);
      EXPECT_EQ(lease.cause(), InputBudget::Cause::kYounger);
      continue;
    }
    ASSERT_EQ(young_grew.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(young_grew.get().first);
  }
}

// Strangers never hold the kept part, and room among them goes by network group: a group within
// its fair part waits behind no group over its part, and in a full share a reader of the group
// furthest over its part gives way to it, however much older.
TEST(InputBudget, StrangersLeaveTheKeptPartAndShareByGroup) {
  InputBudget b(100, SIZE_MAX, 20);
  auto a = b.Acquire(50, Clock::now(), {}, "a1", "a");
  auto c = b.Acquire(30, Clock::now(), {}, "c1", "c");
  ASSERT_TRUE(a && c);
  EXPECT_FALSE(b.Acquire(1, In(100ms), {}, "d1", "d"));
  EXPECT_TRUE(b.Acquire(20, Clock::now(), {}, "e1"));

  auto a_grew = std::async(std::launch::async, [&] { return a->Grow(10, In(30s)); });
  for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.waiting(), 1u);
  // Three groups: a fair part of 26, which "a" holds past furthest.
  auto d = std::async(std::launch::async, [&] { return b.Acquire(10, In(30s), {}, "d1", "d"); });
  ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(d.get());
  ASSERT_EQ(a_grew.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(a_grew.get());
  EXPECT_EQ(a->cause(), InputBudget::Cause::kOverPart);
  EXPECT_EQ(a->bytes(), 0u);
  EXPECT_EQ(c->bytes(), 30u);  // over its part too, but reading rather than waiting
}

// Records decoded from a source's message count against that source: while another source's
// reader waits, a decoder whose source holds its part waits behind it.
TEST(InputBudget, DecodedRecordsCountAgainstTheirSource) {
  InputBudget b(100, 20);
  auto a = b.Acquire(20, Clock::now(), {}, "a");
  auto c = b.Acquire(70, Clock::now(), {}, "c");
  ASSERT_TRUE(a && c);
  auto from_b = std::async(std::launch::async, [&] { return b.Acquire(15, In(30s), {}, "b"); });
  ASSERT_TRUE(Pending(from_b));
  InputBudget::Lease decoded = b.DecoderLease("a");
  EXPECT_FALSE(decoded.Grow(5, In(300ms)));
  InputBudget::Lease other = b.DecoderLease("d");
  EXPECT_TRUE(other.Grow(5, In(300ms)));
  EXPECT_EQ(b.held_by("d"), 5u);
  c.reset();
  ASSERT_EQ(from_b.wait_for(30s), std::future_status::ready);
  auto got_b = from_b.get();
  ASSERT_TRUE(got_b);
  // Nobody waits now: the source may go past its part.
  EXPECT_TRUE(decoded.Grow(5, In(300ms)));
  EXPECT_EQ(b.held_by("a"), 25u);
}

// Records many times their text wait behind a reader that waits, and the reader first in line,
// whether it grows a lease or takes its first bytes, makes the costliest of them give way;
// records of a plain measure still go ahead of it.
TEST(InputBudget, RecordsManyTimesTheirTextGiveWayToWaitingReaders) {
  for (const bool growing : {true, false}) {
    SCOPED_TRACE(growing ? "a reader growing its lease" : "a new reader");
    InputBudget b(100);
    InputBudget::Lease plain = b.DecoderLease();
    plain.Decoding(20);
    InputBudget::Lease junk = b.DecoderLease();
    junk.Decoding(10);
    ASSERT_TRUE(plain.Grow(10, In(0s)));
    ASSERT_TRUE(junk.Grow(30, In(0s)));
    auto held = b.Acquire(50, In(0s));
    ASSERT_TRUE(held);
    std::future<std::optional<InputBudget::Lease>> reader;
    if (growing) {
      reader = std::async(std::launch::async, [&] {
        return held->Grow(20, In(30s)) ? std::move(held) : std::nullopt;
      });
    } else {
      reader = AcquireAsync(b, 20, In(30s));
    }
    for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(b.waiting(), 1u);
    EXPECT_TRUE(plain.Grow(5, In(0s)));
    auto junk_grew = std::async(std::launch::async, [&] { return junk.Grow(5, In(30s)); });
    ASSERT_EQ(junk_grew.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(junk_grew.get());
    EXPECT_EQ(junk.bytes(), 0u);
    EXPECT_TRUE(junk.gave_way());
    EXPECT_FALSE(plain.gave_way());
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    auto got = reader.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes(), growing ? 70u : 20u);
    EXPECT_EQ(b.in_use(), 85u);  // either way: 15 plain, 70 read
  }
}

// Giving way is only for readers that hold bytes and wait for more: a reader part way through
// its read keeps what it holds, and a new one holds nothing to give.
TEST(InputBudget, OnlyReadersWaitingToGrowGiveWay) {
  InputBudget b(100);
  auto reading = b.Acquire(50, Clock::now());
  auto old = b.Acquire(50, Clock::now());
  ASSERT_TRUE(reading && old);
  auto fresh = AcquireAsync(b, 10, In(30s));
  for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Waits past the time to give way, finds nobody who may, and fails at its deadline.
  EXPECT_FALSE(old->Grow(10, In(3 * InputBudget::kGiveWayAfter)));
  EXPECT_EQ(old->bytes(), 50u);
  EXPECT_EQ(reading->bytes(), 50u);
  ASSERT_TRUE(Pending(fresh));
  old.reset();
  ASSERT_EQ(fresh.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fresh.get());
  EXPECT_EQ(b.in_use(), 50u);
}

// Fills b with an older reader from "a" (60 bytes) and a younger one from "b" (40), has the
// younger wait to grow by 10, and the older grow by 30 once it does: the younger gives way.
void YoungerGivesWay(InputBudget& b, std::optional<InputBudget::Lease>& older,
                     std::optional<InputBudget::Lease>& younger) {
  older = b.Acquire(60, Clock::now(), {}, "a");
  younger = b.Acquire(40, Clock::now(), {}, "b");
  ASSERT_TRUE(older && younger);
  auto young_grow = std::async(std::launch::async, [&] { return younger->Grow(10, In(60s)); });
  for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(older->Grow(30, In(60s)));
  ASSERT_EQ(young_grow.wait_for(90s), std::future_status::ready);
  EXPECT_FALSE(young_grow.get());
}

// A reader given way to fails at once, not at its deadline, and its source holds nothing.
TEST(InputBudget, GivingWayEndsTheReadAndFreesItsSource) {
  InputBudget b(100, 100);
  std::optional<InputBudget::Lease> older, younger;
  ASSERT_NO_FATAL_FAILURE(YoungerGivesWay(b, older, younger));
  EXPECT_EQ(younger->bytes(), 0u);
  EXPECT_EQ(b.held_by("b"), 0u);
  EXPECT_EQ(b.held_by("a"), 90u);
  // What the younger one gave is kept for the older one alone until its lease ends.
  EXPECT_FALSE(b.Acquire(10, Clock::now()));
  EXPECT_TRUE(older->Grow(10, Clock::now()));
  older.reset();
  EXPECT_EQ(b.in_use(), 0u);
  EXPECT_TRUE(b.Acquire(100, Clock::now()));
}

// The oldest reader found nobody to give way when its time came; a younger one that holds
// bytes and starts waiting later still gives way to it.
TEST(InputBudget, AReaderStartingToWaitLaterStillGivesWay) {
  InputBudget b(100);
  auto old = b.Acquire(50, Clock::now());
  auto young = b.Acquire(50, Clock::now());
  ASSERT_TRUE(old && young);
  auto old_grow = std::async(std::launch::async, [&] { return old->Grow(10, In(60s)); });
  for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(3 * InputBudget::kGiveWayAfter);
  EXPECT_FALSE(young->Grow(10, In(60s)));
  EXPECT_EQ(young->bytes(), 0u);
  ASSERT_EQ(old_grow.wait_for(90s), std::future_status::ready);
  EXPECT_TRUE(old_grow.get());
  EXPECT_EQ(old->bytes(), 60u);
}

// The reader given way to takes the bytes kept for it even when its source holds past its
// part while another source's reader waits: nobody else may take them.
TEST(InputBudget, TheReaderGivenWayToIsNotPassedOver) {
  InputBudget b(100, 20);
  std::optional<InputBudget::Lease> older, younger;
  ASSERT_NO_FATAL_FAILURE(YoungerGivesWay(b, older, younger));
  auto other = std::async(std::launch::async, [&] { return b.Acquire(10, In(60s), {}, "c"); });
  for (int i = 0; i < 3000 && b.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.waiting(), 1u);
  EXPECT_TRUE(older->Grow(10, In(60s)));
  EXPECT_EQ(b.held_by("a"), 100u);
  older.reset();
  ASSERT_EQ(other.wait_for(90s), std::future_status::ready);
  EXPECT_TRUE(other.get());
}

TEST(InputBudget, ManyReadersNeverHoldMoreThanTheBudget) {
  InputBudget b(1000);
  std::atomic<size_t> held{0}, peak{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        auto lease = b.Acquire(1 + rng() % 400, In(30s));
        if (!lease) continue;
        ++granted;
        if (rng() % 2) (void)lease->Grow(rng() % 50, In(1ms));
        size_t n = lease->bytes();
        size_t now = held += n;
        size_t p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        held -= n;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 8 * 300);
  EXPECT_LE(peak.load(), 1000u);
  EXPECT_EQ(b.in_use(), 0u);
}

}  // namespace
}  // namespace zelk::base
