#include "ids/link_list.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace notesd::ids {

// Shows a link in failure messages as its type and address in hex.
void PrintTo(const Link& link, std::ostream* os) {
  static constexpr char kHex[] = "0123456789abcdef";
  *os << "{" << link.type << ", ";
  for (unsigned char c : link.address) *os << kHex[c >> 4] << kHex[c & 0x0F];
  *os << "}";
}

namespace {

constexpr std::uint32_t kSeq = 7;

template <typename T>
std::string rawBytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

void padTo4(std::string& s) { s.resize((s.size() + 3) & ~std::size_t{3}, '\0'); }

// One attribute, padded unless `pad` is false.
std::string attribute(std::uint16_t type, const std::string& data, bool pad = true) {
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(data.size()));
  header.rta_type = type;
  std::string out = rawBytes(header) + data;
  if (pad) padTo4(out);
  return out;
}

std::string linkPayload(std::uint16_t type, const std::string& attributes) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_type = type;
  info.ifi_index = 3;
  return rawBytes(info) + attributes;
}

// One netlink message; nlmsg_len covers exactly the payload given.
std::string message(std::uint16_t type, const std::string& payload, std::uint32_t seq = kSeq) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = seq;
  header.nlmsg_pid = 4242;
  std::string out = rawBytes(header) + payload;
  padTo4(out);
  return out;
}

std::string done(int error = 0) { return message(NLMSG_DONE, rawBytes(error)); }

std::string errorMessage() {
  nlmsgerr err{};
  err.error = -EPERM;
  return message(NLMSG_ERROR, rawBytes(err));
}

const std::string kMac("\x02\x11\x22\x33\x44\x55", 6);
const std::string kZeros(6, '\0');

// Parses from a heap buffer of exactly the datagram's size, so that a read
// past its end shows under AddressSanitizer.
DumpProgress parseExact(const std::string& datagram, std::vector<Link>& links) {
  auto buffer = std::make_unique<char[]>(datagram.size());
  std::memcpy(buffer.get(), datagram.data(), datagram.size());
  return parseLinkDump(std::string_view(buffer.get(), datagram.size()), kSeq, links);
}

TEST(ParseLinkDump, Walks) {
  const std::string eth =
      message(RTM_NEWLINK,
              linkPayload(ARPHRD_ETHER, attribute(IFLA_IFNAME, std::string("eth0\0", 5)) +
                                            attribute(IFLA_ADDRESS, kMac) +
                                            attribute(IFLA_BROADCAST, std::string(6, '\xff'))));
  const std::string lo =
      message(RTM_NEWLINK, linkPayload(ARPHRD_LOOPBACK, attribute(IFLA_ADDRESS, kZeros) +
                                                            attribute(IFLA_MTU, rawBytes(65536u))));
  const std::string no_address = message(
      RTM_NEWLINK, linkPayload(ARPHRD_NONE, attribute(IFLA_IFNAME, std::string("tun0\0", 5))));
  struct Case {
    const char* name;
    std::string datagram;
    DumpProgress progress;
    std::vector<Link> links;
  };
  const Case cases[] = {
      {"links then done",
       eth + lo + done(),
       DumpProgress::kDone,
       {{ARPHRD_ETHER, kMac}, {ARPHRD_LOOPBACK, kZeros}}},
      {"links without done",
       lo + eth,
       DumpProgress::kMore,
       {{ARPHRD_LOOPBACK, kZeros}, {ARPHRD_ETHER, kMac}}},
      {"link without address", no_address + done(), DumpProgress::kDone, {{ARPHRD_NONE, ""}}},
      {"no attributes",
       message(RTM_NEWLINK, linkPayload(ARPHRD_ETHER, "")),
       DumpProgress::kMore,
       {{ARPHRD_ETHER, ""}}},
      {"empty datagram", "", DumpProgress::kMore, {}},
      {"done alone", done(), DumpProgress::kDone, {}},
      {"done without error code", message(NLMSG_DONE, ""), DumpProgress::kDone, {}},
      {"done ends the walk", done() + eth, DumpProgress::kDone, {}},
      {"other sequence numbers skipped",
       message(RTM_NEWLINK, linkPayload(ARPHRD_ETHER, attribute(IFLA_ADDRESS, kZeros)), kSeq + 1) +
           message(NLMSG_ERROR, std::string(20, '\0'), kSeq + 1) + eth + done(),
       DumpProgress::kDone,
       {{ARPHRD_ETHER, kMac}}},
      {"other message types skipped",
       message(NLMSG_NOOP, "") + message(RTM_NEWADDR, std::string(8, '\0')) + eth,
       DumpProgress::kMore,
       {{ARPHRD_ETHER, kMac}}},
      {"first address attribute kept",
       message(RTM_NEWLINK, linkPayload(ARPHRD_ETHER, attribute(IFLA_ADDRESS, kMac) +
                                                          attribute(IFLA_ADDRESS, kZeros))),
       DumpProgress::kMore,
       {{ARPHRD_ETHER, kMac}}},
      {"last attribute without padding",
       message(RTM_NEWLINK, linkPayload(ARPHRD_INFINIBAND,
                                        attribute(IFLA_ADDRESS, std::string(5, '\x07'), false))),
       DumpProgress::kMore,
       {{ARPHRD_INFINIBAND, std::string(5, '\x07')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Link> links;
    EXPECT_EQ(parseExact(c.datagram, links), c.progress);
    EXPECT_EQ(links, c.links);
  }
}

// Builds a datagram whose first message header claims `claimed` bytes.
std::string withLength(std::string datagram, std::uint32_t claimed) {
  std::memcpy(datagram.data(), &claimed, sizeof(claimed));
  return datagram;
}

// An ethernet link message over the given attribute bytes.
std::string ethLink(const std::string& attributes) {
  return message(RTM_NEWLINK, linkPayload(ARPHRD_ETHER, attributes));
}

std::string attributeHeader(std::uint16_t length) {
  rtattr header{};
  header.rta_len = length;
  header.rta_type = IFLA_ADDRESS;
  return rawBytes(header);
}

TEST(ParseLinkDump, Failures) {
  const std::string eth = ethLink(attribute(IFLA_ADDRESS, kMac));
  const auto past_end = static_cast<std::uint32_t>(eth.size() + 4);
  const std::string failures[] = {
      eth.substr(0, 10),                                    // shorter than a message header
      withLength(eth, past_end),                            // message runs past the datagram
      withLength(eth, 8),                                   // length below the header size
      errorMessage(),                                       // the kernel refused the dump
      eth + errorMessage(),                                 // error after some links
      done(-ENOBUFS),                                       // dump closed with an error
      message(RTM_NEWLINK, std::string(10, '\0')),          // link header cut short
      ethLink(attributeHeader(64) + kMac),                  // attribute runs past the message
      ethLink(attributeHeader(2) + kMac),                   // attribute length below its header
      ethLink(attribute(IFLA_ADDRESS, kMac) + "\x01\x02"),  // attribute header cut short
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i));
    std::vector<Link> links;
    EXPECT_EQ(parseExact(failures[i], links), DumpProgress::kFailed);
  }
}

// A datagram cut anywhere inside a message is malformed; cut between
// messages it is a shorter dump.
TEST(ParseLinkDump, EveryCut) {
  const std::string messages[] = {
      message(RTM_NEWLINK,
              linkPayload(ARPHRD_ETHER, attribute(IFLA_IFNAME, std::string("eth0\0", 5)) +
                                            attribute(IFLA_ADDRESS, kMac))),
      message(RTM_NEWLINK, linkPayload(ARPHRD_LOOPBACK, attribute(IFLA_ADDRESS, kZeros))),
      done(),
  };
  std::string whole;
  std::vector<std::size_t> boundaries{0};
  for (const auto& m : messages) {
    whole += m;
    boundaries.push_back(whole.size());
  }
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::vector<Link> links;
    const auto at = std::find(boundaries.begin(), boundaries.end(), cut);
    if (at == boundaries.end()) {
      EXPECT_EQ(parseExact(whole.substr(0, cut), links), DumpProgress::kFailed);
    } else {
      EXPECT_EQ(parseExact(whole.substr(0, cut), links), DumpProgress::kMore);
      EXPECT_EQ(links.size(), static_cast<std::size_t>(at - boundaries.begin()));
    }
  }
}

// The real kernel: a list or nullopt, never a crash. The machine's
// interfaces are not assumed.
TEST(LinkList, KernelDump) {
  const auto links = linkList();
  if (!links) {
    GTEST_SKIP() << "routing netlink is not available here";
  }
  for (const Link& link : *links) {
    // The kernel keeps at most MAX_ADDR_LEN (32) address bytes.
    EXPECT_LE(link.address.size(), 32u) << "link type " << link.type;
  }
}

}  // namespace
}  // namespace notesd::ids
