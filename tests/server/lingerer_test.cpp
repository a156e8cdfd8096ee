// The lingering close on its own, over socket pairs: stop() ends the thread
// and closes what still lingers, and a stopped lingerer takes no socket.
#include "server/lingerer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"

namespace notesd::server {
namespace {

// Long waits: nothing in these tests ends by a deadline.
constexpr LingerTimes kLong{std::chrono::seconds(60), std::chrono::seconds(60),
                            std::chrono::seconds(60)};

struct Pair {
  base::UniqueFd ours;    // handed to the lingerer
  base::UniqueFd client;  // the test's end
};

Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// True while the other end still reads what the client sends.
bool otherEndOpen(int client) {
  const char byte = 'x';
  return ::send(client, &byte, 1, MSG_NOSIGNAL) == 1;
}

TEST(Lingerer, StopClosesWhatStillLingers) {
  Lingerer lingerer(kLong);
  Pair raw = socketPair();
  Pair framed = socketPair();
  lingerer.add(std::move(raw.ours), Lingerer::After::kRawReply);
  lingerer.add(std::move(framed.ours), Lingerer::After::kReply);
  EXPECT_EQ(lingerer.count(), 2u);
  EXPECT_TRUE(otherEndOpen(raw.client.get()));  // read and dropped meanwhile
  EXPECT_TRUE(otherEndOpen(framed.client.get()));

  lingerer.stop();
  EXPECT_EQ(lingerer.count(), 0u);
  EXPECT_FALSE(otherEndOpen(raw.client.get()));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(otherEndOpen(framed.client.get()));
  lingerer.stop();  // a second stop does nothing
}

TEST(Lingerer, AStoppedLingererClosesAtOnce) {
  Lingerer lingerer(kLong);
  lingerer.stop();  // before its thread ever started
  Pair pair = socketPair();
  lingerer.add(std::move(pair.ours), Lingerer::After::kReply);
  EXPECT_EQ(lingerer.count(), 0u);
  EXPECT_FALSE(otherEndOpen(pair.client.get()));
}

TEST(Lingerer, DestroyedWhileSocketsLinger) {
  Pair pair = socketPair();
  {
    Lingerer lingerer(kLong);
    lingerer.add(std::move(pair.ours), Lingerer::After::kRawReply);
  }
  EXPECT_FALSE(otherEndOpen(pair.client.get()));
}

}  // namespace
}  // namespace notesd::server
