/*
 * A dialled link proves its dial address. An inbound link proves its announced address only when
 * it parses and its host equals the link's host. One id from one host means one node.
 */
#include "p2p/claims.h"

#include "p2p/addr.h"

namespace zelk::p2p {

std::string ProvenListenAddr(std::string_view dial_addr, std::string_view announced,
                             std::string_view host) {
  if (!dial_addr.empty()) return std::string(dial_addr);
  if (ParseHostPort(announced) && HostOf(announced) == host) return std::string(announced);
  return "";
}

bool SameNode(std::string_view id_a, std::string_view host_a, std::string_view id_b,
              std::string_view host_b) {
  return id_a == id_b && host_a == host_b;
}

}  // namespace zelk::p2p
