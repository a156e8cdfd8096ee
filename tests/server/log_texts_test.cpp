// The texts the server's log entries are made of: the client's address in a
// fault entry, the fault entry itself, and the delay in an accept retry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "server/connection.h"
#include "server/server.h"

namespace notesd::server {
namespace {

// The peer address of a host written in text: IPv6 when it holds a colon.
sockaddr_storage peer(const char* host, std::uint16_t port) {
  sockaddr_storage storage{};
  bool ipv6 = std::string_view(host).find(':') != std::string_view::npos;
  auto& address4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& address6 = reinterpret_cast<sockaddr_in6&>(storage);
  storage.ss_family = ipv6 ? AF_INET6 : AF_INET;
  if (ipv6) {
    address6.sin6_port = htons(port);
  } else {
    address4.sin_port = htons(port);
  }
  void* bytes = ipv6 ? static_cast<void*>(&address6.sin6_addr) : &address4.sin_addr;
  EXPECT_EQ(inet_pton(storage.ss_family, host, bytes), 1) << host;
  return storage;
}

TEST(PeerText, HostAndPortWithIpv6InBrackets) {
  struct Case {
    const char* name;
    sockaddr_storage peer;
    const char* text;
  };
  const Case cases[] = {
      {"loopback", peer("127.0.0.1", 54321), "127.0.0.1:54321"},
      {"lowest", peer("0.0.0.0", 0), "0.0.0.0:0"},
      {"highest", peer("255.255.255.255", 65535), "255.255.255.255:65535"},
      {"IPv6 loopback", peer("::1", 443), "[::1]:443"},
      {"IPv6 zeros shortened once", peer("2001:db8:0:0:1:0:0:1", 8080), "[2001:db8::1:0:0:1]:8080"},
      {"IPv6 link-local", peer("fe80::1ff:fe23:4567:890a", 1), "[fe80::1ff:fe23:4567:890a]:1"},
      {"IPv6 unspecified", peer("::", 3000), "[::]:3000"},
      // A dual-stack listener sees IPv4 clients as mapped addresses.
      {"IPv4-mapped", peer("::ffff:192.0.2.7", 40000), "192.0.2.7:40000"},
      {"IPv4-mapped loopback", peer("::ffff:127.0.0.1", 5), "127.0.0.1:5"},
      // Only ::ffff: maps; the old compatible form is an IPv6 address.
      {"IPv4-compatible is not mapped", peer("::192.0.2.7", 6), "[::192.0.2.7]:6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peerText(c.peer), c.text);
  }
}

// The fault entry: the peer and what ended the connection on the first
// line, the call stack below it only when asked for.
TEST(LogFault, ThePeerAndTheFaultThenTheStackWhenAsked) {
  const sockaddr_storage client = peer("192.0.2.7", 40000);
  ::testing::internal::CaptureStderr();
  logFault(client, "std::bad_alloc", FaultTrace::kNone);
  const std::string bare = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  logFault(client, "boom", FaultTrace::kStack);
  const std::string traced = ::testing::internal::GetCapturedStderr();

  // After the 19 bytes of the date and time.
  ASSERT_GT(bare.size(), 19u);
  EXPECT_EQ(bare.substr(19), " http: panic serving 192.0.2.7:40000: std::bad_alloc\n");
  ASSERT_GT(traced.size(), 19u);
  const std::string first = " http: panic serving 192.0.2.7:40000: boom\n";
  EXPECT_EQ(traced.substr(19, first.size()), first);
  EXPECT_GT(traced.size(), 19 + first.size());  // the stack follows
  EXPECT_EQ(traced.back(), '\n');
}

// The accept retry waits 5 ms, doubling up to one second.
TEST(DelayText, EveryDelayOfTheAcceptRetry) {
  struct Case {
    int milliseconds;
    const char* text;
  };
  const Case cases[] = {
      {5, "5ms"},     {10, "10ms"},   {20, "20ms"},   {40, "40ms"}, {80, "80ms"},
      {160, "160ms"}, {320, "320ms"}, {640, "640ms"}, {1000, "1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    EXPECT_EQ(delayText(c.milliseconds), c.text);
  }
}

}  // namespace
}  // namespace notesd::server
