#include "ids/link_list.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/unique_fd.h"

namespace notesd::ids {
namespace {

// The socket is new, so any number serves; replies carry it back.
constexpr std::uint32_t kDumpSeq = 1;
// Fits a typical dump datagram; a larger one grows the buffer.
constexpr std::size_t kInitialBuffer = 32 * 1024;

// Reads a fixed-size header out of unaligned bytes; the caller checked the
// length.
template <typename T>
T readHeader(std::string_view bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// The payload of one RTM_NEWLINK message: the link header, then attributes.
std::optional<Link> parseLinkPayload(std::string_view payload) {
  if (payload.size() < sizeof(ifinfomsg)) return std::nullopt;
  Link link;
  link.type = readHeader<ifinfomsg>(payload).ifi_type;
  std::string_view attrs = payload;
  attrs.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(sizeof(ifinfomsg)), attrs.size()));
  bool have_address = false;
  while (!attrs.empty()) {
    if (attrs.size() < sizeof(rtattr)) return std::nullopt;
    const auto attr = readHeader<rtattr>(attrs);
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > attrs.size()) return std::nullopt;
    if ((attr.rta_type & NLA_TYPE_MASK) == IFLA_ADDRESS && !have_address) {
      link.address.assign(attrs.data() + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
      have_address = true;
    }
    // The last attribute may lack its padding.
    attrs.remove_prefix(std::min<std::size_t>(RTA_ALIGN(attr.rta_len), attrs.size()));
  }
  return link;
}

bool sendDumpRequest(int fd) {
  struct Request {
    nlmsghdr header;
    ifinfomsg link;
  };
  static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(ifinfomsg)));
  Request request{};
  request.header.nlmsg_len = sizeof(Request);
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSeq;
  request.link.ifi_family = AF_UNSPEC;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof(kernel));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(request));
}

// One recvmsg into `buffer`, repeated on EINTR; `from` receives the sender.
ssize_t receiveOnce(int fd, std::string& buffer, sockaddr_nl& from, int flags, int& msg_flags) {
  ssize_t n;
  do {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    n = ::recvmsg(fd, &msg, flags);
    msg_flags = msg.msg_flags;
  } while (n < 0 && errno == EINTR);
  return n;
}

// The next datagram from the kernel, or nullopt on a failed or truncated
// receive. The size is peeked first so that no datagram is ever cut short.
std::optional<std::string_view> receiveDatagram(int fd, std::string& buffer) {
  for (;;) {
    sockaddr_nl from{};
    int msg_flags = 0;
    const ssize_t size = receiveOnce(fd, buffer, from, MSG_PEEK | MSG_TRUNC, msg_flags);
    if (size < 0) return std::nullopt;
    if (static_cast<std::size_t>(size) > buffer.size())
      buffer.resize(static_cast<std::size_t>(size));
    const ssize_t n = receiveOnce(fd, buffer, from, 0, msg_flags);
    if (n < 0 || (msg_flags & MSG_TRUNC) != 0) return std::nullopt;
    // Only the kernel answers a dump; anything else is not part of it.
    if (from.nl_pid != 0) continue;
    return std::string_view(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

DumpProgress parseLinkDump(std::string_view datagram, std::uint32_t seq, std::vector<Link>& links) {
  while (!datagram.empty()) {
    if (datagram.size() < sizeof(nlmsghdr)) return DumpProgress::kFailed;
    const auto header = readHeader<nlmsghdr>(datagram);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size()) {
      return DumpProgress::kFailed;
    }
    const std::string_view payload = datagram.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    datagram.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    if (header.nlmsg_seq != seq) continue;
    switch (header.nlmsg_type) {
      case NLMSG_ERROR:
        return DumpProgress::kFailed;
      case NLMSG_DONE:
        // Newer kernels close a failed dump with a negative error code here.
        if (payload.size() >= sizeof(int) && readHeader<int>(payload) < 0) {
          return DumpProgress::kFailed;
        }
        return DumpProgress::kDone;
      case RTM_NEWLINK: {
        auto link = parseLinkPayload(payload);
        if (!link) return DumpProgress::kFailed;
        links.push_back(std::move(*link));
        break;
      }
      default:
        break;
    }
  }
  return DumpProgress::kMore;
}

std::optional<std::vector<Link>> linkList() {
  const base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return std::nullopt;
  if (!sendDumpRequest(fd.get())) return std::nullopt;
  std::vector<Link> links;
  std::string buffer(kInitialBuffer, '\0');
  for (;;) {
    const auto datagram = receiveDatagram(fd.get(), buffer);
    if (!datagram) return std::nullopt;
    switch (parseLinkDump(*datagram, kDumpSeq, links)) {
      case DumpProgress::kDone:
        return links;
      case DumpProgress::kFailed:
        return std::nullopt;
      case DumpProgress::kMore:
        break;
    }
  }
}

}  // namespace notesd::ids
