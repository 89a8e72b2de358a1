#include "p2p/addr.h"

namespace zelk::p2p {

namespace {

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
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') {
      return false;
    }
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
    if (host.empty()) return false;
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() > 255) return false;
  for (char c : host) {
    if (!HostChar(c, bracketed)) return false;
  }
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

bool AddressBook::Add(std::string_view addr) {
  if (addrs_.size() >= max_ || !ParseHostPort(addr)) return false;
  if (addrs_.find(addr) != addrs_.end()) return false;
  addrs_.emplace(addr);
  return true;
}

}  // namespace zelk::p2p
