/*
 * Parses and normalises peer address texts and keeps two bounded lists of peers. AddressBook keeps
 * its entries in a vector, with an index from address to position and a count per source. Add
 * chooses a slot to free, and remove swaps the last entry into the gap and fixes both maps, so the
 * vector and the two maps must always change together. ProvenAddrs keys its entries by the HostOf
 * of each address, so a host keeps one entry whatever port it used last. Note adds or refreshes an
 * entry, Failed counts failed dials and may drop one, and Since and EntriesSince read the list.
 */
#include "p2p/addr.h"

#include <algorithm>
#include <utility>

#include "base/listen_addr.h"
#include "base/text.h"

namespace zelk::p2p {

namespace {

// Letters, digits and ".-_" are allowed anywhere, but ":" and "%" only inside brackets.
bool HostChar(char c, bool bracketed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '.' || c == '-' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');
}

}  // namespace

bool ParseHostPort(std::string_view text, HostPort* out, bool any_port) {
  std::string_view host;
  std::string_view port;
  bool bracketed = text.starts_with('[');
  if (bracketed) {
    size_t end = text.find(']');
    // "[::1]" with no port, or "[::1]x80", fails here: the closing bracket must be followed by ":"
    // and at least one more byte.
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') {
      return false;
    }
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
    if (host.empty()) return false;
  } else {
    // Without brackets the first colon splits the text, so "1::2:80" gets host "1" and port
    // ":2:80", which then fails the digit check.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() > 255) return false;
  for (char c : host) {
    if (!HostChar(c, bracketed)) return false;
  }
  // A limit of 5 digits keeps the value below 100000, so the uint32 sum cannot overflow before the
  // 65535 check. For example, "99999" parses to 99999 and is then refused.
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if ((value == 0 && !any_port) || value > 65535) return false;
  if (out) {
    out->host = std::string(host);
    out->port = static_cast<uint16_t>(value);
  }
  return true;
}

std::string HostOf(std::string_view addr) {
  auto split = base::SplitHostPort(addr);
  std::string host = base::ToLower(split ? std::string_view(split->host) : addr);
  constexpr std::string_view kMapped = "::ffff:";
  if (host.starts_with(kMapped) && host.find('.') != std::string::npos) {
    host.erase(0, kMapped.size());
  }
  return host;
}

AddressBook::AddressBook(size_t max_entries, size_t max_per_source)
    : max_(max_entries), max_per_source_(max_per_source), rng_(std::random_device{}()) {}

bool AddressBook::Add(std::string_view addr, std::string_view source) {
  if (max_ == 0 || !ParseHostPort(addr)) return false;
  std::string text(addr);
  if (index_.contains(text)) return false;
  std::string from(source);
  size_t out = std::string::npos;
  // Seeds skip the share check. A source at its share replaces one of its own entries, so the book
  // does not grow. Only otherwise does a full book give up a random non-seed entry.
  if (from != kSeed && Owned(from) >= max_per_source_) {
    out = victim(&from);
  } else if (entries_.size() >= max_) {
    out = victim(nullptr);
  } else {
    out = entries_.size();  // no one has to go
  }
  // npos means no entry may go, as with a full book that holds only seeds. With a per-source limit
  // of 0, a source other than the seeds can add nothing.
  if (out == std::string::npos) return false;
  // remove moves the last entry into the gap, so the new entry's position comes from the size
  // after the removal.
  if (out < entries_.size()) remove(out);
  index_.emplace(text, entries_.size());
  ++owned_[from];
  entries_.push_back(Entry{std::move(text), std::move(from)});
  // version_ changes only when an add succeeds, including an add that replaced an entry.
  ++version_;
  return true;
}

std::vector<std::string> AddressBook::All() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.addr);
  // In byte order, as the book always listed them.
  std::sort(out.begin(), out.end());
  return out;
}

size_t AddressBook::Owned(std::string_view source) const {
  auto it = owned_.find(std::string(source));
  return it == owned_.end() ? 0 : it->second;
}

size_t AddressBook::victim(const std::string* source) {
  if (entries_.empty()) return std::string::npos;
  // From a random place onwards, so that every fitting entry is as likely to go.
  size_t start = std::uniform_int_distribution<size_t>(0, entries_.size() - 1)(rng_);
  for (size_t k = 0; k < entries_.size(); ++k) {
    size_t i = (start + k) % entries_.size();
    const std::string& owner = entries_[i].source;
    if (source ? owner == *source : owner != kSeed) return i;
  }
  return std::string::npos;
}

void AddressBook::remove(size_t i) {
  auto owner = owned_.find(entries_[i].source);
  // A source whose count reaches zero is dropped from owned_, and Owned then reports 0 for it.
  if (--owner->second == 0) owned_.erase(owner);
  index_.erase(entries_[i].addr);
  if (i + 1 != entries_.size()) {
    // Swap with the last entry and pop, so removal takes constant time but changes the order of
    // entries_. The index of the moved entry is rewritten to its new position.
    entries_[i] = std::move(entries_.back());
    index_[entries_[i].addr] = i;
  }
  entries_.pop_back();
}

void ProvenAddrs::Note(const std::string& addr, TimePoint at,
                       std::chrono::steady_clock::duration linked, TimePoint last_block) {
  if (max_ == 0) return;
  std::string host = HostOf(addr);
  auto it = by_host_.find(host);
  if (it == by_host_.end()) {
    if (by_host_.size() >= max_) {
      // all and entries are filled in the same order, so the index that ProvenVictim returns into
      // entries also picks the iterator to erase from all.
      std::vector<decltype(by_host_)::iterator> all;
      std::vector<const ProvenEntry*> entries;
      all.reserve(by_host_.size());
      entries.reserve(by_host_.size());
      for (auto e = by_host_.begin(); e != by_host_.end(); ++e) {
        all.push_back(e);
        entries.push_back(&e->second);
      }
      by_host_.erase(all[ProvenVictim(entries)]);
    }
    it = by_host_.emplace(host, ProvenEntry{}).first;
    // The group is set only when the host is first added. Later notes for the same host keep it.
    it->second.group = NetGroup(host);
  }
  ProvenEntry& e = it->second;
  // addr and at always take the latest note, even when the port has changed, while linked and
  // last_block keep their maxima.
  e.addr = addr;
  e.at = at;
  e.linked = std::max(e.linked, linked);
  e.last_block = std::max(e.last_block, last_block);
  e.failures = 0;
}

bool ProvenAddrs::Failed(const std::string& addr, bool* kept) {
  auto it = by_host_.find(HostOf(addr));
  // A failure at another port of a known host is ignored, because only the stored address counts.
  if (it == by_host_.end() || it->second.addr != addr) return false;
  ProvenEntry& e = it->second;
  if (e.failures >= kMaxProvenFailures) return false;  // lost its standing already
  // Only the failure that brings the count up to kMaxProvenFailures returns true, and only then is
  // kept written. Failures before it return false.
  if (++e.failures < kMaxProvenFailures) return false;
  const bool merit = HasMerit(e, long_link_);
  if (kept) *kept = merit;
  if (!merit) by_host_.erase(it);
  return true;
}

std::vector<std::string> ProvenAddrs::Since(TimePoint since) const {
  std::vector<const ProvenEntry*> recent;
  for (const auto& [host, seen] : by_host_) {
    // Entries that lost their standing but were kept for their merit stay in the map yet are left
    // out here. EntriesSince still returns them.
    if (seen.at >= since && seen.failures < kMaxProvenFailures) recent.push_back(&seen);
  }
  std::sort(recent.begin(), recent.end(),
            [](const ProvenEntry* a, const ProvenEntry* b) { return a->at > b->at; });
  std::vector<std::string> out;
  out.reserve(recent.size());
  for (const ProvenEntry* s : recent) out.push_back(s->addr);
  return out;
}

std::vector<ProvenEntry> ProvenAddrs::EntriesSince(TimePoint since) const {
  std::vector<ProvenEntry> out;
  for (const auto& [host, seen] : by_host_) {
    if (seen.at >= since) out.push_back(seen);
  }
  return out;
}

}  // namespace zelk::p2p
