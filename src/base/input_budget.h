// One bound on the outside input the process holds in memory at once (request bodies being
// read, large peer frames, records decoded from them). Each limit on its own is modest; many
// senders at once are not. The bound is split in two shares, one for peers and one for every
// HTTP server of the process, so neither side can starve the other. A reader takes a lease
// for the bytes it has received or is about to receive in its next read, growing it as data
// arrives, and waits up to its own deadline while others hold the rest. Readers that each
// hold part of what they need and wait for more could hold the whole share between them: then
// the younger ones give way so the older ones complete (see Acquire). Readers whose own pace
// cannot bring them in before their deadline hold room that serves nobody: they go last and
// give way first, even to a reader that has taken nothing. Records decoded from a
// message already read in full are charged too (DecoderLease): they go ahead of every reader
// still waiting for bytes, since they finish with what is in hand, but only while they stay
// within a plain message's measure of their text: records many times their text (junk built
// to take memory) wait behind readers and give way to them, so the junk of many sources cannot
// keep an honest frame from being read. They count against their message's source address
// like the reader's bytes, so the records of one source stay within its part while others wait.
// Readers may be marked as strangers of a network group (inbound peers the node has no merit
// for): strangers together never hold the kept part of the share, so the peers the node trusts
// always find room that strangers cannot fill, and when the share is full, room among strangers
// is shared fairly by network group (see Acquire).
//
//   auto lease = base::InputBudget::Http().Acquire(n, deadline, stop, source);
//   if (!lease) { /* fail as a timed-out read */ }
//   ... read and hold up to n bytes; the lease gives them back when destroyed ...
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelk::base {

class InputBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Each share holds one full-sized message from eight sources at once; the two together
  // keep the process's bound at 256 MiB.
  static constexpr size_t kShareBytes = size_t{128} << 20;
  // While readers from elsewhere wait, one source address holds at most this part of a share.
  static constexpr size_t kSourceParts = 8;
  // The peers' share keeps this part of itself from strangers.
  static constexpr size_t kKeptParts = 4;
  // How long the oldest reader waits for growth in a full share before younger readers that
  // are waiting for growth too give way to it: long enough that bytes coming back in the
  // ordinary way are waited for, short enough that honest requests behind a flood keep moving.
  static constexpr std::chrono::milliseconds kGiveWayAfter{500};
  // A decoder asking to hold more than this many bytes per byte of its text waits behind
  // readers that wait (a block's records take about one, on top of what decoders build before
  // they charge the budget).
  static constexpr size_t kPlainDecodeFactor = 2;
  // On the HTTP share a paced body not found late gives way by age only after this: bodies
  // that are late while they read look every 250 ms whether to give way, and go first.
  static constexpr std::chrono::milliseconds kHttpByAgeAfter{2'000};
  static InputBudget& Peers() noexcept;
  static InputBudget& Http() noexcept;

  // How long a decoder waits for room on the HTTP share: as long as a request may take to
  // be read, so whatever bodies hold by then has been given back.
  static constexpr std::chrono::milliseconds kHttpDecodeWait{60'000};
  // On the peers' share: long enough for stalled frames and readers waiting to grow to give
  // way; a message whose records still find no room is asked for again.
  static constexpr std::chrono::milliseconds kPeerDecodeWait{30'000};

  // The share that JSON decoders on this thread charge, how long they wait for room and the
  // source address their input came from: the HTTP share and no address unless a scope names
  // them (a peer's messages are decoded under the peers' share, as their sender's).
  static InputBudget& ForDecoders() noexcept;
  static std::chrono::milliseconds DecoderWait() noexcept;
  static std::string_view DecoderSource() noexcept;
  class DecoderScope {
   public:
    // source must outlive the scope.
    DecoderScope(InputBudget& budget, std::chrono::milliseconds wait,
                 std::string_view source = {}) noexcept;
    ~DecoderScope();
    DecoderScope(const DecoderScope&) = delete;
    DecoderScope& operator=(const DecoderScope&) = delete;

   private:
    InputBudget* prev_;
    std::chrono::milliseconds prev_wait_;
    std::string_view prev_source_;
  };

  // The host of "host:port" or "[host]:port": the source address a reader's bytes come from.
  static std::string_view SourceOf(std::string_view host_port) noexcept;

  // source_part: the most one source may hold while another source's reader waits;
  // kept_part: what strangers together may never hold; by_age_after: how long a reader waits
  // before a paced reader not found late gives way to it by age (see Acquire).
  explicit InputBudget(size_t capacity, size_t source_part = SIZE_MAX, size_t kept_part = 0,
                       std::chrono::milliseconds by_age_after = {}) noexcept
      : capacity_(capacity),
        source_part_(source_part),
        kept_part_(std::min(kept_part, capacity)),
        by_age_after_(by_age_after) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // How a lease's reader has moved lately, for the choice of who gives way: bytes per second
  // over a recent window, not counting its own waits for room, or kUnmeasured while it has not
  // been measured long enough to judge (a reader just back from waiting for room is not slow).
  // Called under the budget's lock.
  class PaceMeter {
   public:
    static constexpr double kUnmeasured = std::numeric_limits<double>::infinity();
    virtual double BytesPerSecond() const noexcept = 0;
    // True when at its pace it arrives within its time limit: such a reader is never the
    // slowest to give way, however slow beside the others.
    virtual bool InTime() const noexcept { return false; }

   protected:
    ~PaceMeter() = default;
  };

  // Why a lease gave way (Lease::cause).
  enum class Cause {
    kNone,
    kSlowest,   // of the paced readers waiting, it moved slowest, too slowly to arrive in time
    kOverPart,  // its group held more than its fair part while a group within its part waited
    kYounger,   // a younger reader, so that an older one completes in a full share
    kCostly,    // decoded records taking the most per byte of their text
  };

  // Bytes held from a budget; given back when the lease is destroyed or assigned over.
  // A default or moved-from lease holds nothing and cannot grow. The budget must outlive it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();

    size_t bytes() const noexcept { return bytes_; }
    // Adds `more` bytes for the same source, waiting as Acquire does; false, holding what it
    // held, when the deadline passes or a stop is requested first. False too when this lease
    // gives way to an older one: it then holds nothing, and its reader must drop what it read
    // and fail as a timed-out read.
    bool Grow(size_t more, Clock::time_point deadline, std::stop_token stop = {}) noexcept;
    // Ranks this lease by the meter's pace when readers must give way (see Acquire); the
    // meter must outlive the lease's waits.
    void Paced(const PaceMeter* meter) noexcept { meter_ = meter; }
    // For a decoder's lease: the bytes of text its records are built from, by which decoders
    // are ranked when they must give way (see DecoderLease).
    void Decoding(size_t input_bytes) noexcept { input_ = input_bytes; }
    // True once a Grow failed because this lease gave way to others, and why.
    bool gave_way() const noexcept { return cause_ != Cause::kNone; }
    Cause cause() const noexcept { return cause_; }

   private:
    friend class InputBudget;
    Lease(InputBudget* budget, size_t bytes, std::string source, std::string group,
          uint64_t age) noexcept
        : budget_(budget), bytes_(bytes), source_(std::move(source)), group_(std::move(group)),
          age_(age) {}

    InputBudget* budget_ = nullptr;
    size_t bytes_ = 0;
    std::string source_;
    std::string group_;  // a stranger's network group; empty for others
    uint64_t age_ = 0;   // order of first taking: smaller is older
    const PaceMeter* meter_ = nullptr;
    size_t input_ = 0;
    Cause cause_ = Cause::kNone;
  };

  // Holds `bytes` once they fit, waiting until the deadline at the latest. Waiters are served
  // oldest lease first (a new one is the youngest), so a large reader is not passed over for
  // ever by small ones and readers part way through go before new ones, except that a waiter
  // whose source already holds its part while another source's reader waits is passed over
  // until its source holds less: a few addresses cannot keep the rest of the world in line
  // behind them. When every waiter is passed over, the oldest goes first. An empty source
  // counts as no address and has no part.
  // When the oldest reader waiting to grow has found no room for kGiveWayAfter, the youngest
  // reader that holds bytes and waits to grow gives way: its Grow fails and its bytes are kept
  // for that oldest reader, which from then on makes the next youngest give way as soon as it
  // finds no room, until its lease is destroyed. Until no reader waits to grow, the next
  // oldest then does the same without waiting first. A reader that has taken nothing never
  // gives way, and one that is reading rather than waiting keeps what it holds. Where the
  // readers waiting to grow are paced (Lease::Paced) and measured, the one that moved slowest
  // lately gives way instead, whatever its age, the oldest reader itself included (its bytes
  // then go back to the share rather than being kept) unless it is the only one; a paced reader
  // that arrives in time at its pace (PaceMeter::InTime) is never that one.
  // A measured paced reader that would not arrive in time is late: the room it holds serves
  // nobody. It is passed over while a reader that is not late waits, and the slowest late one
  // gives way to the first in line even where no other reader would: to one that has taken
  // nothing, or one behind an older favored reader (the bytes then go to the share, and what
  // is kept for the older reader stays its own). Where by_age_after is set, a paced reader not
  // found late gives way by age only to one that has waited that long.
  // A non-empty stranger_group marks the reader as a stranger from that network group.
  // Strangers together hold at most the share less its kept part. Each stranger group's fair
  // part is what strangers may hold, split evenly among the stranger groups holding or waiting.
  // A stranger whose group holds more than its fair part is passed over while a stranger whose
  // group holds no more than its part waits, and among those within their parts the group
  // holding least goes first. Such a reader (or a decoder), first in line and unserved for
  // kGiveWayAfter, even one that has taken nothing, takes over the bytes kept for another
  // reader, and if they are not enough the youngest reader waiting to grow of the stranger group
  // furthest over its part gives way to it (after the costly decoders and the slowest reader
  // too slow to arrive in time, before any reader by age). Among strangers age does not rule:
  // a stranger whose reader arrives in time at its pace never gives way by age, a stranger
  // never makes another than a stranger give way by age, and one over its part never makes one
  // within its part give way.
  // nullopt when the deadline passes or a stop is requested on `stop` first (a server
  // shutting down), and at once when bytes exceed the whole budget. A deadline already
  // passed only takes bytes that fit with nobody waiting ahead. Never throws.
  std::optional<Lease> Acquire(size_t bytes, Clock::time_point deadline, std::stop_token stop = {},
                               std::string_view source = {},
                               std::string_view stranger_group = {}) noexcept;

  // An empty lease for records decoded from a message already read in full, to Grow as they
  // are built. It is older than every reader's lease: it takes free room without queueing
  // behind readers that wait for bytes, while it waits no reader takes room before it, and
  // it makes younger readers that wait to grow give way as an older reader would, even while
  // it holds nothing. Among themselves decoders are served in the order they began. Its bytes
  // count against source as a reader's do (none when empty). When decoders that hold bytes
  // wait in a full share, the one whose records take the most per byte of their text (held
  // and asked for, Lease::Decoding) gives way, the first in line included: records many times
  // their text cannot keep those of plain messages waiting.
  // All that holds only while it asks for at most kPlainDecodeFactor bytes per byte of its
  // text. Past that, while any reader waits, it is passed over as a source past its part is,
  // and the first reader in line that has found no room for kGiveWayAfter (a new one
  // included) makes the costliest such decoder that holds bytes and waits give way, before
  // any reader: junk from many sources, each within its part, cannot hold the share against
  // the frames still to be read.
  Lease DecoderLease(std::string_view source = {}) noexcept;

  size_t capacity() const noexcept { return capacity_; }
  size_t source_part() const noexcept { return source_part_; }
  size_t kept_part() const noexcept { return kept_part_; }
  // Bytes held by leases right now, in all and by one source.
  size_t in_use() const noexcept;
  size_t held_by(std::string_view source) const noexcept;
  // Readers waiting right now.
  size_t waiting() const noexcept;
  // How long the reader that has waited longest has waited so far; zero when none waits.
  Clock::duration longest_wait() const noexcept;

 private:
  struct Waiter;
  struct Source {
    size_t held = 0;
    size_t waiting = 0;
  };
  // Looks a source up by its text without making a string of it.
  struct SourceHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // growing: the lease that grows, or null for a new one of this age.
  bool Take(size_t bytes, const std::string& source, const std::string& group, uint64_t age,
            Lease* growing, Clock::time_point deadline, std::stop_token stop) noexcept;
  void Give(size_t bytes, const std::string& source, const std::string& group,
            uint64_t age) noexcept;
  // Under mu_.
  bool PassedOver(const Waiter& w, bool fair_waits, bool timely_waits) const noexcept;
  // A paced reader holding bytes, measured, that would not arrive in time at its pace.
  bool Late(const Waiter& w) const noexcept;
  // A stranger group's fair part; whether a stranger's group holds more, or at most that.
  size_t FairPart() const noexcept;
  bool OverPart(const Waiter& w) const noexcept;
  bool WithinPart(const Waiter& w) const noexcept;
  Waiter* FurthestOverPart(const Waiter& w) const noexcept;
  bool MayYieldByAge(const Waiter& w, const Waiter& x, Clock::time_point now) const noexcept;
  void Hold(const Waiter& w, size_t bytes) noexcept;
  void Release(const std::string& source, const std::string& group, size_t bytes) noexcept;
  // A decoder asking to hold more than kPlainDecodeFactor times its text.
  bool Costly(const Waiter& w) const noexcept;
  Waiter* CostliestPassedOver() const noexcept;
  Waiter* First() const noexcept;
  bool FirstInLine(const Waiter& w) const noexcept;
  size_t Room(const Waiter& w) const noexcept;
  bool MayTake(const Waiter& w) const noexcept;
  void GiveWay(Waiter& w, Clock::time_point now) noexcept;
  Waiter* Slowest(Waiter& w) const noexcept;
  Waiter* MostPerByte(const Waiter* w, bool costly_only, size_t& looked) const noexcept;
  Waiter* Costliest(Waiter& w) const noexcept;
  // w gives up what it holds; the bytes go back to the share.
  void GiveUp(Waiter& w, Cause cause) noexcept;
  // w becomes the reader others give way to.
  void Favor(const Waiter& w) noexcept;
  void Wake(Waiter& w) noexcept;
  void WakeFirst() noexcept;
  void Link(Waiter* w) noexcept;
  void Unlink(Waiter* w) noexcept;
  void Forget(const std::string& source, const std::string& group) noexcept;

  const size_t capacity_;
  const size_t source_part_;
  const size_t kept_part_;
  const std::chrono::milliseconds by_age_after_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  size_t strangers_used_ = 0;
  size_t waiting_ = 0;
  size_t readers_waiting_ = 0;
  // Decoders' ages are below every reader's.
  static constexpr uint64_t kReaderAges = uint64_t{1} << 62;
  static bool IsDecoder(uint64_t age) noexcept { return age < kReaderAges; }
  std::atomic<uint64_t> next_decoder_age_{1};
  std::atomic<uint64_t> next_age_{kReaderAges};
  uint64_t favored_ = 0;   // age of the reader younger ones give way to; 0 for none
  size_t reserved_ = 0;    // bytes given way, kept for the favored reader
  size_t growers_ = 0;     // waiters growing a lease
  bool stuck_ = false;     // some gave way; cleared once no lease waits to grow, or none waits
  // Sources holding or waiting.
  std::unordered_map<std::string, Source, SourceHash, std::equal_to<>> sources_;
  // Stranger groups holding or waiting.
  std::unordered_map<std::string, Source, SourceHash, std::equal_to<>> groups_;
  Waiter* head_ = nullptr;  // waiters, oldest lease first
  Waiter* tail_ = nullptr;
};

}  // namespace zelk::base
