#include "ids/note_id.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace notesd::ids {
namespace {

const std::string kMac("\x0a\x0b\x0c\x0d\x0e\x0f", 6);
const std::string kNodeText = "0a0b0c0d0e0f";

// Clock, random bytes and link list under the test's control. Random bytes
// are handed out from a queue; a read past its end is a fault of the
// generator (it reads only at the first id).
class FakeSources : public IdSources {
 public:
  std::int64_t now = 0;
  std::vector<std::uint8_t> random{0xAA, 0x5B};
  std::optional<std::vector<Link>> link_list = std::vector<Link>{{ARPHRD_ETHER, kMac}};
  int link_requests = 0;

  std::int64_t nowNanos() override { return now; }
  void randomBytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (random_used_ == random.size()) {
        ADD_FAILURE() << "random bytes read beyond the " << random.size() << " expected";
        b = 0;
      } else {
        b = random[random_used_++];
      }
    }
  }
  std::optional<std::vector<Link>> links() override {
    ++link_requests;
    return link_list;
  }
  std::size_t randomUsed() const { return random_used_; }

 private:
  std::size_t random_used_ = 0;
};

std::string mintAt(NoteIdGenerator& generator, FakeSources& sources, std::int64_t now) {
  sources.now = now;
  return noteIdText(generator.newNoteId());
}

TEST(NoteIdText, WritesGroupsInLowerCase) {
  struct Case {
    const char* name;
    NoteId id;
    const char* text;
  };
  const Case cases[] = {
      {"zero", {}, "00000000-0000-0000-0000-000000000000"},
      {"all ones",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"byte order, high nibble first",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96,
        0x87},
       "01234567-89ab-cdef-f0e1-d2c3b4a59687"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(noteIdText(c.id), c.text);
  }
}

// The first id of a fresh generator at a given clock reading.
TEST(NoteIdGenerator, FirstIdVectors) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::vector<std::uint8_t> drawn;  // the two bytes of the clock sequence
    const char* text;
  };
  const Case cases[] = {
      {"unix epoch", 0, {0xAA, 0x5B}, "13814000-1dd2-11b2-aa5b-0a0b0c0d0e0f"},
      {"variant bits forced from 00", 0, {0x2A, 0x5B}, "13814000-1dd2-11b2-aa5b-0a0b0c0d0e0f"},
      {"variant bits forced from 11", 0, {0xEA, 0x5B}, "13814000-1dd2-11b2-aa5b-0a0b0c0d0e0f"},
      {"2025-08-15 12:00:00.123456789 UTC",
       1755259200123456789,
       {0xAA, 0x5B},
       "5ea03687-79cf-11f0-aa5b-0a0b0c0d0e0f"},
      // Before 1970 the quotient is truncated toward zero, not floored.
      {"1 ns before 1970", -1, {0xAA, 0x5B}, "13814000-1dd2-11b2-aa5b-0a0b0c0d0e0f"},
      {"99 ns before 1970", -99, {0xAA, 0x5B}, "13814000-1dd2-11b2-aa5b-0a0b0c0d0e0f"},
      {"150 ns before 1970", -150, {0xAA, 0x5B}, "13813fff-1dd2-11b2-aa5b-0a0b0c0d0e0f"},
      {"1 s before 1970", -1'000'000'000, {0xAA, 0x5B}, "12e8a980-1dd2-11b2-aa5b-0a0b0c0d0e0f"},
      {"earliest clock",
       std::numeric_limits<std::int64_t>::min(),
       {0xAA, 0x5B},
       "989ff852-6fbd-106a-aa5b-0a0b0c0d0e0f"},
      {"latest clock",
       std::numeric_limits<std::int64_t>::max(),
       {0xAA, 0x5B},
       "8e6287ae-cbe6-12f9-aa5b-0a0b0c0d0e0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources sources;
    sources.random = c.drawn;
    NoteIdGenerator generator(sources);
    EXPECT_EQ(mintAt(generator, sources, c.now), c.text);
  }
}

TEST(NoteIdGenerator, SameIntervalGetsNextSequence) {
  FakeSources sources;
  NoteIdGenerator generator(sources);
  EXPECT_EQ(mintAt(generator, sources, 1755259200123456789),
            "5ea03687-79cf-11f0-aa5b-0a0b0c0d0e0f");
  EXPECT_EQ(mintAt(generator, sources, 1755259200123456799),
            "5ea03687-79cf-11f0-aa5c-0a0b0c0d0e0f");
  // A later interval keeps the sequence: it is never reset or drawn again.
  EXPECT_EQ(mintAt(generator, sources, 1755259200123456800),
            "5ea03688-79cf-11f0-aa5c-0a0b0c0d0e0f");
}

// Runs of clock readings on one generator, each with the clock sequence
// group (characters 19-22) it must produce.
TEST(NoteIdGenerator, ClockSequenceRuns) {
  struct Step {
    std::int64_t now;
    const char* sequence;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> drawn;
    std::vector<Step> steps;
  };
  constexpr std::int64_t kT = 1'700'000'000'000'000'000;
  const Case cases[] = {
      {"first id never advances, same reading advances",
       {0x80, 0x00},
       {{kT, "8000"}, {kT, "8001"}, {kT, "8002"}}},
      {"14-bit sequence wraps, variant stays",
       {0xBF, 0xFE},
       {{kT, "bffe"}, {kT, "bfff"}, {kT, "8000"}}},
      {"clock stepped back advances once",
       {0xAA, 0x5B},
       {{kT, "aa5b"},
        {kT - 1'000'000, "aa5c"},  // stepped back
        {kT - 500'000, "aa5c"},    // above the stepped-back reading, below the highest
        {kT - 500'000, "aa5d"},    // same reading again
        {kT + 1'000'000, "aa5d"}}},
      {"forward clock leaves the sequence",
       {0x12, 0x34},
       {{kT, "9234"}, {kT + 100, "9234"}, {kT + 200, "9234"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources sources;
    sources.random = c.drawn;
    NoteIdGenerator generator(sources);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(mintAt(generator, sources, c.steps[i].now).substr(19, 4), c.steps[i].sequence);
    }
  }
}

std::string bytes(std::initializer_list<std::uint8_t> list) {
  return std::string(list.begin(), list.end());
}

// The node comes from the first link, in the kernel's order, whose hardware
// address is at least 6 bytes and not a placeholder. The link list is asked
// for once, and every id of the generator carries the same node.
TEST(NoteIdGenerator, NodeFromLinks) {
  const std::string zeros6(6, '\0');
  const std::string other_mac = bytes({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  const std::string tunnel6_address =
      bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* name;
    std::vector<Link> links;
    const char* node;
  };
  const Case cases[] = {
      {"single link", {{ARPHRD_ETHER, kMac}}, "0a0b0c0d0e0f"},
      {"kernel order decides", {{ARPHRD_ETHER, kMac}, {ARPHRD_ETHER, other_mac}}, "0a0b0c0d0e0f"},
      // Links carry no state: a link that is down qualifies like any other.
      {"loopback all zero passed over",
       {{ARPHRD_LOOPBACK, zeros6}, {ARPHRD_ETHER, other_mac}},
       "021122334455"},
      {"empty address passed over", {{ARPHRD_NONE, ""}, {ARPHRD_ETHER, kMac}}, "0a0b0c0d0e0f"},
      {"5-byte address passed over",
       {{ARPHRD_ETHER, kMac.substr(0, 5)}, {ARPHRD_ETHER, other_mac}},
       "021122334455"},
      {"4-byte SIT address passed over",
       {{ARPHRD_SIT, bytes({192, 0, 2, 1})}, {ARPHRD_ETHER, kMac}},
       "0a0b0c0d0e0f"},
      {"16-byte TUNNEL6 address passed over",
       {{ARPHRD_TUNNEL6, tunnel6_address}, {ARPHRD_ETHER, kMac}},
       "0a0b0c0d0e0f"},
      {"16-byte IP6GRE address passed over",
       {{ARPHRD_IP6GRE, tunnel6_address}, {ARPHRD_ETHER, kMac}},
       "0a0b0c0d0e0f"},
      {"16-byte address of another type gives its first 6 bytes",
       {{ARPHRD_ETHER, tunnel6_address}, {ARPHRD_ETHER, kMac}},
       "20010db80000"},
      {"6-byte tunnel address qualifies",
       {{ARPHRD_TUNNEL, other_mac}, {ARPHRD_ETHER, kMac}},
       "021122334455"},
      {"8-byte address gives its first 6 bytes",
       {{ARPHRD_LOOPBACK, zeros6}, {ARPHRD_ETHER, bytes({1, 2, 3, 4, 5, 6, 7, 8})}},
       "010203040506"},
      {"all-zero 8-byte address passed over",
       {{ARPHRD_ETHER, std::string(8, '\0')}, {ARPHRD_ETHER, kMac}},
       "0a0b0c0d0e0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources sources;
    sources.link_list = c.links;
    NoteIdGenerator generator(sources);
    for (std::int64_t now : {0, 0, 100}) {
      EXPECT_EQ(mintAt(generator, sources, now).substr(24), c.node);
    }
    EXPECT_EQ(sources.link_requests, 1);
    EXPECT_EQ(sources.randomUsed(), 2u) << "only the clock sequence is random";
  }
}

// Without a qualifying link the node is 6 random bytes with the multicast
// bit forced on; it is drawn once and kept.
TEST(NoteIdGenerator, RandomNodeWithoutQualifyingLink) {
  struct Case {
    const char* name;
    std::optional<std::vector<Link>> links;
  };
  const Case cases[] = {
      {"link request failed", std::nullopt},
      {"no links", std::vector<Link>{}},
      {"only placeholders", std::vector<Link>{{ARPHRD_LOOPBACK, std::string(6, '\0')},
                                              {ARPHRD_TUNNEL6, std::string(16, '\x01')},
                                              {ARPHRD_IPGRE, bytes({10, 0, 0, 1})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources sources;
    sources.link_list = c.links;
    sources.random = {0xAA, 0x5B, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    NoteIdGenerator generator(sources);
    EXPECT_EQ(mintAt(generator, sources, 0), "13814000-1dd2-11b2-aa5b-0b0b0c0d0e0f");
    EXPECT_EQ(mintAt(generator, sources, 100), "13814001-1dd2-11b2-aa5b-0b0b0c0d0e0f");
    EXPECT_EQ(sources.link_requests, 1);
    EXPECT_EQ(sources.randomUsed(), 8u);
  }
}

// A qualifying address whose first 6 bytes are zero leaves the node not
// chosen: each id walks the held list again, without a new request.
TEST(NoteIdGenerator, ZeroNodeIsChosenAgainFromHeldList) {
  FakeSources sources;
  sources.link_list = std::vector<Link>{{ARPHRD_ETHER, bytes({0, 0, 0, 0, 0, 0, 0, 1})}};
  NoteIdGenerator generator(sources);
  for (std::int64_t now : {0, 100, 200}) {
    EXPECT_EQ(mintAt(generator, sources, now).substr(24), "000000000000");
  }
  EXPECT_EQ(sources.link_requests, 1);
  EXPECT_EQ(sources.randomUsed(), 2u);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Real clock, random source and link list, minted from many threads at once.
TEST(ProcessIdGenerator, ConcurrentIdsAreDistinctAndWellFormed) {
  constexpr int kThreads = 8;
  constexpr int kIdsPerThread = 2000;
  std::vector<std::vector<std::string>> minted(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&minted, t] {
        for (int i = 0; i < kIdsPerThread; ++i) {
          minted[t].push_back(noteIdText(processIdGenerator().newNoteId()));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::set<std::string> distinct;
  const std::string node = minted[0][0].substr(24);
  for (const auto& list : minted) {
    for (const auto& text : list) {
      ASSERT_EQ(text.size(), 36u);
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
          ASSERT_EQ(text[i], '-') << text;
        } else {
          ASSERT_TRUE(isLowerHex(text[i])) << text;
        }
      }
      ASSERT_EQ(text[14], '1') << text;
      ASSERT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
      ASSERT_EQ(text.substr(24), node) << text;
      distinct.insert(text);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kIdsPerThread));
}

}  // namespace
}  // namespace notesd::ids
