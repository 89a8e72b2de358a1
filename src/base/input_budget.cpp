#include "base/input_budget.h"

#include <algorithm>
#include <condition_variable>
#include <new>
#include <utility>

namespace zelk::base {

// A reader waiting in line; lives on its own stack while it waits.
struct InputBudget::Waiter {
  size_t bytes;
  const std::string* source;
  const std::string* group;  // empty unless a stranger
  uint64_t age;
  Lease* growing;  // null for a new lease
  InputBudget::Clock::time_point since;
  bool given_way = false;
  Cause cause = Cause::kNone;
  bool woken = false;
  std::optional<std::condition_variable_any> cv;  // made only when it waits
  Waiter* prev = nullptr;
  Waiter* next = nullptr;

  size_t held() const noexcept { return growing ? growing->bytes_ : 0; }
};

namespace {
thread_local InputBudget* t_decoders = nullptr;
thread_local std::chrono::milliseconds t_decoder_wait = InputBudget::kHttpDecodeWait;
thread_local std::string_view t_decoder_source;
}  // namespace

// Never destroyed: detached threads may still give bytes back while the process exits.
InputBudget& InputBudget::Peers() noexcept {
  static InputBudget* budget =
      new InputBudget(kShareBytes, kShareBytes / kSourceParts, kShareBytes / kKeptParts);
  return *budget;
}

InputBudget& InputBudget::Http() noexcept {
  static InputBudget* budget =
      new InputBudget(kShareBytes, kShareBytes / kSourceParts, 0, kHttpByAgeAfter);
  return *budget;
}

InputBudget& InputBudget::ForDecoders() noexcept { return t_decoders ? *t_decoders : Http(); }

std::chrono::milliseconds InputBudget::DecoderWait() noexcept { return t_decoder_wait; }

std::string_view InputBudget::DecoderSource() noexcept { return t_decoder_source; }

InputBudget::DecoderScope::DecoderScope(InputBudget& budget, std::chrono::milliseconds wait,
                                        std::string_view source) noexcept
    : prev_(t_decoders), prev_wait_(t_decoder_wait), prev_source_(t_decoder_source) {
  t_decoders = &budget;
  t_decoder_wait = wait;
  t_decoder_source = source;
}

InputBudget::DecoderScope::~DecoderScope() {
  t_decoders = prev_;
  t_decoder_wait = prev_wait_;
  t_decoder_source = prev_source_;
}

std::string_view InputBudget::SourceOf(std::string_view host_port) noexcept {
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    return close == std::string_view::npos ? host_port : host_port.substr(1, close - 1);
  }
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || host_port.find(':') != colon) return host_port;
  return host_port.substr(0, colon);
}

std::optional<InputBudget::Lease> InputBudget::Acquire(size_t bytes, Clock::time_point deadline,
                                                       std::stop_token stop,
                                                       std::string_view source,
                                                       std::string_view stranger_group) noexcept {
  std::string src, group;
  try {
    src.assign(source);
    group.assign(stranger_group);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // as a timed-out read
  }
  const uint64_t age = next_age_.fetch_add(1, std::memory_order_relaxed);
  if (!Take(bytes, src, group, age, nullptr, deadline, std::move(stop))) return std::nullopt;
  return Lease(this, bytes, std::move(src), std::move(group), age);
}

InputBudget::Lease InputBudget::DecoderLease(std::string_view source) noexcept {
  std::string src;
  try {
    src.assign(source);
  } catch (const std::bad_alloc&) {
    src.clear();  // counted as no address rather than not decoded
  }
  return Lease(this, 0, std::move(src), {},
               next_decoder_age_.fetch_add(1, std::memory_order_relaxed));
}

size_t InputBudget::in_use() const noexcept {
  std::lock_guard lk(mu_);
  return used_;
}

size_t InputBudget::held_by(std::string_view source) const noexcept {
  std::lock_guard lk(mu_);
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.held;
}

size_t InputBudget::waiting() const noexcept {
  std::lock_guard lk(mu_);
  return waiting_;
}

InputBudget::Clock::duration InputBudget::longest_wait() const noexcept {
  const Clock::time_point now = Clock::now();
  std::lock_guard lk(mu_);
  Clock::duration longest{0};
  for (const Waiter* w = head_; w != nullptr; w = w->next) longest = std::max(longest, now - w->since);
  return longest;
}

// The favored reader is not: the bytes kept for it are nobody else's to take, unless a
// stranger group within its part waits while it is a stranger group over its part.
// fair_waits: a stranger within its group's fair part waits.
// timely_waits: a reader that is not Late waits.
bool InputBudget::PassedOver(const Waiter& w, bool fair_waits, bool timely_waits) const noexcept {
  if (fair_waits && OverPart(w)) return true;
  if (w.age == favored_) return false;
  if (timely_waits && Late(w)) return true;
  if (readers_waiting_ > 0 && Costly(w)) return true;
  if (w.source->empty()) return false;
  const Source& s = sources_.at(*w.source);
  return s.held >= source_part_ && waiting_ > s.waiting;
}

size_t InputBudget::FairPart() const noexcept {
  return groups_.empty() ? capacity_ : (capacity_ - kept_part_) / groups_.size();
}

bool InputBudget::OverPart(const Waiter& w) const noexcept {
  return !w.group->empty() && groups_.at(*w.group).held > FairPart();
}

bool InputBudget::WithinPart(const Waiter& w) const noexcept {
  return !w.group->empty() && groups_.at(*w.group).held <= FairPart();
}

// When every waiter is passed over (sources that each hold their part wait only on each
// other), the oldest goes first rather than none. Where that is a stranger within its group's
// part, the one of those whose group holds least goes first: room among them goes to the
// group furthest below its part, not to the oldest.
InputBudget::Waiter* InputBudget::First() const noexcept {
  bool fair_waits = false;
  for (Waiter* x = head_; x != nullptr && !fair_waits; x = x->next) {
    fair_waits = !x->given_way && WithinPart(*x);
  }
  // Judging a pace costs more than a part: most often the first waiter settles it.
  bool timely_waits = false;
  for (Waiter* x = head_; x != nullptr && !timely_waits; x = x->next) {
    timely_waits = !x->given_way && !Late(*x);
  }
  Waiter* first = head_;
  while (first != nullptr && PassedOver(*first, fair_waits, timely_waits)) first = first->next;
  if (first == nullptr) return head_;
  if (!fair_waits || !WithinPart(*first)) return first;
  size_t least = groups_.at(*first->group).held;
  for (Waiter* x = first->next; x != nullptr; x = x->next) {
    if (x->given_way || !WithinPart(*x)) continue;
    const size_t held = groups_.at(*x->group).held;
    if (held < least) {
      first = x;
      least = held;
    }
  }
  return first;
}

bool InputBudget::FirstInLine(const Waiter& w) const noexcept { return First() == &w; }

// The bytes given way are only the favored reader's to take; strangers never take the kept
// part.
size_t InputBudget::Room(const Waiter& w) const noexcept {
  const size_t kept = w.age == favored_ ? 0 : reserved_;
  const size_t room = capacity_ - used_ - kept;
  if (w.group->empty()) return room;
  const size_t taken = strangers_used_ + kept_part_ + kept;
  return std::min(room, capacity_ > taken ? capacity_ - taken : 0);
}

bool InputBudget::Late(const Waiter& w) const noexcept {
  if (w.held() == 0 || w.growing->meter_ == nullptr) return false;
  const PaceMeter& m = *w.growing->meter_;
  return m.BytesPerSecond() != PaceMeter::kUnmeasured && !m.InTime();
}

bool InputBudget::Costly(const Waiter& w) const noexcept {
  if (!IsDecoder(w.age) || w.growing == nullptr || w.growing->input_ == 0) return false;
  return w.held() + w.bytes > kPlainDecodeFactor * w.growing->input_;
}

bool InputBudget::MayTake(const Waiter& w) const noexcept {
  return !w.given_way && w.bytes <= Room(w) && FirstInLine(w);
}

void InputBudget::GiveWay(Waiter& w, Clock::time_point now) noexcept {
  if (w.given_way || !FirstInLine(w) || w.bytes <= Room(w)) return;
  const bool decoder = IsDecoder(w.age);
  // Strangers within their group's fair part, and records decoded from what was read in full,
  // wait behind no stranger group holding more than its part.
  const bool fair = decoder || WithinPart(w);
  // Only a reader that cannot arrive in time may give way to this one: it holds room that
  // serves nobody, so it goes even where no other would.
  bool late_only = false;
  if (w.age != favored_) {
    // An older favored reader keeps its place; a younger one loses it to this one. Once the
    // share has been found stuck, it stays so while readers wait to grow: no new wait.
    if (!stuck_ && now - w.since < kGiveWayAfter) return;
    late_only = favored_ != 0 && favored_ < w.age && !fair;
  }
  Waiter* victim = late_only ? nullptr : decoder ? Costliest(w) : CostliestPassedOver();
  Cause cause = Cause::kCostly;
  // A reader that has taken nothing has nothing another reader could wait on.
  late_only = late_only || (victim == nullptr && w.held() == 0 && !fair);
  if (victim == nullptr) {
    victim = Slowest(w);
    cause = Cause::kSlowest;
  }
  if (late_only && (victim == nullptr || victim == &w)) return;
  if (victim == &w) {
    GiveUp(w, cause);
    return;
  }
  if (victim == nullptr && fair) {
    // What was kept for another is this one's now; only if that is not enough does another go.
    if (w.age != favored_) {
      Favor(w);
      if (w.bytes <= Room(w)) return;
    }
    victim = FurthestOverPart(w);
    cause = Cause::kOverPart;
  }
  for (Waiter* x = tail_; victim == nullptr && x != nullptr && x != &w; x = x->prev) {
    if (x->age > w.age && !x->given_way && x->held() > 0 && MayYieldByAge(w, *x, now)) {
      victim = x;
      cause = Cause::kYounger;
    }
  }
  if (victim == nullptr) return;
  stuck_ = true;
  // Behind an older favored reader, this one takes the freed bytes from the share and leaves
  // what is kept for that reader as it is.
  const bool keep = !(late_only && favored_ != 0 && favored_ < w.age);
  if (keep) Favor(w);
  // The victim's reader drops its buffer as soon as it wakes; the bytes are kept from now.
  const size_t freed = std::exchange(victim->growing->bytes_, 0);
  victim->given_way = true;
  victim->cause = cause;
  Release(*victim->source, *victim->group, freed);
  if (keep) reserved_ += freed;
  Wake(*victim);
}

// Among strangers room goes by group, not age: a stranger's frame that arrives in time at its
// pace never gives way by age, a stranger never makes a peer of merit give way, and a group
// over its part never makes one within its part give way. A paced reader not found late gives
// way by age only once w has waited by_age_after_, so late readers that are reading rather
// than waiting have given way first.
bool InputBudget::MayYieldByAge(const Waiter& w, const Waiter& x,
                                Clock::time_point now) const noexcept {
  if (by_age_after_.count() > 0 && x.growing->meter_ != nullptr && !Late(x) &&
      now - w.since < by_age_after_) {
    return false;
  }
  if (x.group->empty()) return w.group->empty();
  if (x.growing->meter_ != nullptr && x.growing->meter_->InTime()) return false;
  return !(OverPart(w) && WithinPart(x));
}

void InputBudget::Favor(const Waiter& w) noexcept { favored_ = w.age; }

void InputBudget::GiveUp(Waiter& w, Cause cause) noexcept {
  const size_t freed = std::exchange(w.growing->bytes_, 0);
  w.given_way = true;
  w.cause = cause;
  Release(*w.source, *w.group, freed);
  // The next first in line need not wait to find the share stuck.
  stuck_ = true;
}

// Takes bytes for w's lease and its source and group.
void InputBudget::Hold(const Waiter& w, size_t bytes) noexcept {
  used_ += bytes;
  if (!w.source->empty()) sources_.find(*w.source)->second.held += bytes;
  if (!w.group->empty()) {
    strangers_used_ += bytes;
    groups_.find(*w.group)->second.held += bytes;
  }
}

// Gives bytes back from a lease, its source and its group; the entries stay.
void InputBudget::Release(const std::string& source, const std::string& group, size_t bytes) noexcept {
  used_ -= bytes;
  if (auto it = sources_.find(source); it != sources_.end()) it->second.held -= bytes;
  if (group.empty()) return;
  strangers_used_ -= bytes;
  if (auto it = groups_.find(group); it != groups_.end()) it->second.held -= bytes;
}

// Of the strangers that hold bytes and wait to grow, from another group than w's, the youngest
// of the group that holds furthest past its fair part; null when no such group has one.
InputBudget::Waiter* InputBudget::FurthestOverPart(const Waiter& w) const noexcept {
  const size_t fair = FairPart();
  Waiter* victim = nullptr;
  size_t furthest = 0;
  for (Waiter* x = tail_; x != nullptr; x = x->prev) {
    if (x == &w || x->given_way || x->held() == 0 || x->group->empty() || *x->group == *w.group) continue;
    const size_t held = groups_.at(*x->group).held;
    if (held > fair && held - fair > furthest) {
      victim = x;
      furthest = held - fair;
    }
  }
  return victim;
}

// Of the decoders that wait to grow (when costly_only, those that hold bytes and are Costly),
// the one whose records take the most per byte of text, w first among equals; `looked` counts
// them.
InputBudget::Waiter* InputBudget::MostPerByte(const Waiter* w, bool costly_only,
                                              size_t& looked) const noexcept {
  Waiter* costliest = nullptr;
  double most = 0;
  looked = 0;
  for (Waiter* x = head_; x != nullptr; x = x->next) {
    if (!IsDecoder(x->age) || x->given_way || x->growing == nullptr || x->growing->input_ == 0) continue;
    if (costly_only && (x->held() == 0 || !Costly(*x))) continue;
    ++looked;
    const double cost = static_cast<double>(x->held() + x->bytes) / static_cast<double>(x->growing->input_);
    if (costliest == nullptr || cost > most || (cost == most && x == w)) {
      costliest = x;
      most = cost;
    }
  }
  return costliest;
}

// Of the decoders that hold bytes and wait to grow, w included, the costliest; null unless
// another than w waits too.
InputBudget::Waiter* InputBudget::Costliest(Waiter& w) const noexcept {
  size_t looked = 0;
  Waiter* costliest = MostPerByte(&w, false, looked);
  return looked > 1 ? costliest : nullptr;
}

// Of the decoders that wait behind readers with records many times their text, the costliest
// that holds bytes; null when none.
InputBudget::Waiter* InputBudget::CostliestPassedOver() const noexcept {
  size_t looked = 0;
  return MostPerByte(nullptr, true, looked);
}

// Of the paced readers that hold bytes and wait to grow, w included, the one that moved
// slowest lately of those that would not arrive in time; null when none is, or w is the only
// one measured.
InputBudget::Waiter* InputBudget::Slowest(Waiter& w) const noexcept {
  Waiter* slowest = nullptr;
  double slowest_pace = 0;
  size_t measured = 0;
  for (Waiter* x = head_; x != nullptr; x = x->next) {
    if (x->given_way || x->held() == 0 || x->growing->meter_ == nullptr) continue;
    const double pace = x->growing->meter_->BytesPerSecond();
    if (pace == PaceMeter::kUnmeasured) continue;
    ++measured;
    if (x->growing->meter_->InTime()) continue;
    if (slowest == nullptr || pace < slowest_pace || (pace == slowest_pace && x == &w)) {
      slowest = x;
      slowest_pace = pace;
    }
  }
  // Alone, w is slower than nobody: giving up would free its bytes for no one that waits.
  return measured == 1 && slowest == &w ? nullptr : slowest;
}

bool InputBudget::Take(size_t bytes, const std::string& source, const std::string& group,
                       uint64_t age, Lease* growing, Clock::time_point deadline,
                       std::stop_token stop) noexcept {
  if (bytes == 0) return true;
  if (bytes > (group.empty() ? capacity_ : capacity_ - kept_part_)) return false;
  std::unique_lock lk(mu_);
  // Kept while it waits: a source or group is forgotten only once nobody from it waits.
  Source* src = nullptr;
  Source* grp = nullptr;
  try {
    if (!source.empty()) src = &sources_[source];
    if (!group.empty()) grp = &groups_[group];
  } catch (const std::bad_alloc&) {
    if (src) Forget(source, group);
    return false;  // as a timed-out read
  }
  Waiter me{bytes, &source, &group, age, growing, Clock::now()};
  Link(&me);
  ++waiting_;
  if (!IsDecoder(age)) ++readers_waiting_;
  if (growing) ++growers_;
  if (src) ++src->waiting;
  if (grp) ++grp->waiting;
  // The first in line may have found nobody to give way when its time came: this one may. A
  // new group shrinks every group's fair part, which may change who is first.
  if (growing || grp) WakeFirst();
  auto woken = [&] { return me.woken; };
  bool taken = MayTake(me);
  while (!taken && !me.given_way && !stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    GiveWay(me, now);
    if (me.given_way) break;  // it moved slowest itself
    if ((taken = MayTake(me))) break;
    // It looks again once it may make another give way.
    auto until = deadline;
    const auto may_give_way = me.since + kGiveWayAfter;
    if (me.age != favored_ && now < may_give_way) {
      until = std::min(until, may_give_way);
    }
    if (const auto by_age = me.since + by_age_after_; now < by_age) {
      until = std::min(until, by_age);
    }
    me.woken = false;
    if (!me.cv) {
      try {
        me.cv.emplace();
      } catch (const std::bad_alloc&) {
        break;  // as a timed-out read
      }
    }
    if (until == Clock::time_point::max()) {
      me.cv->wait(lk, stop, woken);
    } else {
      me.cv->wait_until(lk, stop, until, woken);
    }
    taken = MayTake(me);
  }
  if (taken) {
    Hold(me, bytes);
    if (age == favored_) reserved_ -= std::min(reserved_, bytes);
  }
  if (me.given_way && growing) growing->cause_ = me.cause;
  // Bytes kept for a new reader that got none are nobody's once it leaves.
  if (!taken && growing == nullptr && age == favored_) {
    favored_ = 0;
    reserved_ = 0;
  }
  Unlink(&me);
  --waiting_;
  if (!IsDecoder(age)) --readers_waiting_;
  if ((growing && --growers_ == 0) || waiting_ == 0) stuck_ = false;
  if (src) --src->waiting;
  if (grp) --grp->waiting;
  Forget(source, group);
  // Whoever is first in line now may fit, and a source passed over for this one may not be.
  WakeFirst();
  return taken;
}

void InputBudget::Give(size_t bytes, const std::string& source, const std::string& group,
                       uint64_t age) noexcept {
  std::lock_guard lk(mu_);
  if (age == favored_) {
    favored_ = 0;
    reserved_ = 0;
  } else if (bytes == 0) {
    return;
  }
  Release(source, group, bytes);
  Forget(source, group);
  WakeFirst();
}

void InputBudget::Wake(Waiter& w) noexcept {
  w.woken = true;
  if (w.cv) w.cv->notify_one();
}

// Only the first in line may take bytes or make others give way: the rest need not wake.
void InputBudget::WakeFirst() noexcept {
  if (Waiter* first = First()) Wake(*first);
}

void InputBudget::Forget(const std::string& source, const std::string& group) noexcept {
  auto it = sources_.find(source);
  if (it != sources_.end() && it->second.held == 0 && it->second.waiting == 0) sources_.erase(it);
  auto g = groups_.find(group);
  if (g != groups_.end() && g->second.held == 0 && g->second.waiting == 0) groups_.erase(g);
}

// Before the first younger lease: a growing lease goes ahead of newer readers.
void InputBudget::Link(Waiter* w) noexcept {
  Waiter* after = tail_;
  while (after != nullptr && after->age > w->age) after = after->prev;
  w->prev = after;
  w->next = after ? after->next : head_;
  (after ? after->next : head_) = w;
  (w->next ? w->next->prev : tail_) = w;
}

void InputBudget::Unlink(Waiter* w) noexcept {
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
}

InputBudget::Lease::Lease(Lease&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)),
      bytes_(std::exchange(o.bytes_, 0)),
      source_(std::move(o.source_)),
      group_(std::move(o.group_)),
      age_(std::exchange(o.age_, 0)),
      meter_(std::exchange(o.meter_, nullptr)),
      input_(std::exchange(o.input_, 0)),
      cause_(std::exchange(o.cause_, Cause::kNone)) {}

InputBudget::Lease& InputBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->Give(bytes_, source_, group_, age_);
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
    source_ = std::move(o.source_);
    group_ = std::move(o.group_);
    age_ = std::exchange(o.age_, 0);
    meter_ = std::exchange(o.meter_, nullptr);
    input_ = std::exchange(o.input_, 0);
    cause_ = std::exchange(o.cause_, Cause::kNone);
  }
  return *this;
}

InputBudget::Lease::~Lease() {
  if (budget_) budget_->Give(bytes_, source_, group_, age_);
}

bool InputBudget::Lease::Grow(size_t more, Clock::time_point deadline,
                              std::stop_token stop) noexcept {
  if (budget_ == nullptr || more > budget_->capacity_ - bytes_) return false;
  if (!budget_->Take(more, source_, group_, age_, this, deadline, std::move(stop))) return false;
  bytes_ += more;
  return true;
}

}  // namespace zelk::base
