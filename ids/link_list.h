// Link list: the kernel's network interfaces (links) in the kernel's order,
// each with its hardware type and hardware address, read over routing
// netlink. The caller owns the returned list. Thread-safe: every call uses
// its own socket; the parser is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notesd::ids {

struct Link {
  std::uint16_t type = 0;  // ARPHRD_* hardware type of the link
  std::string address;     // hardware address bytes; empty when none reported

  bool operator==(const Link&) const = default;
};

// Dumps the kernel's links (RTM_GETLINK for every address family) over a
// fresh routing-netlink socket. Returns nullopt when any step fails: the
// socket, the send, a receive, a truncated or malformed reply, or an error
// reported by the kernel.
std::optional<std::vector<Link>> linkList();

// Where a dump stands after one received datagram.
enum class DumpProgress {
  kMore,    // links appended; more datagrams follow
  kDone,    // the closing message was seen
  kFailed,  // error message, malformed or truncated content
};

// Walks the netlink messages of one received datagram of a link dump:
// appends each link message to `links`, skips messages whose sequence
// number is not `seq` and messages of other types. Pure; reads nothing
// outside `datagram`.
DumpProgress parseLinkDump(std::string_view datagram, std::uint32_t seq, std::vector<Link>& links);

}  // namespace notesd::ids
