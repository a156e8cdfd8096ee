#include "ids/note_id.h"

#include <linux/if_arp.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "base/error_text.h"
#include "base/hex.h"
#include "base/logger.h"
#include "ids/random_source.h"

namespace notesd::ids {
namespace {

// 100-nanosecond intervals from 1582-10-15 (the UUID epoch) to 1970-01-01.
constexpr std::uint64_t kUuidEpochOffset = 0x01B21DD213814000;
constexpr std::uint16_t kSequenceMask = 0x3FFF;
constexpr std::uint16_t kVariantBits = 0x8000;
constexpr std::uint8_t kVersionBits = 0x10;
constexpr std::uint8_t kMulticastBit = 0x01;
constexpr std::size_t kNodeSize = 6;

class SystemIdSources final : public IdSources {
 public:
  std::int64_t nowNanos() override {
    timespec now{};
    // Fails only for a clock the kernel lacks: no time-based id can be made.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
      base::fatalStop("clock_gettime: " + base::errorText(errno));
    }
    // Unsigned arithmetic: a clock set beyond 2262 wraps instead of
    // overflowing.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                                     static_cast<std::uint64_t>(now.tv_nsec));
  }
  void randomBytes(std::span<std::uint8_t> out) override { readRandom(out); }
  std::optional<std::vector<Link>> links() override { return linkList(); }
};

// Division truncates toward zero, before 1970 as well.
std::uint64_t timestampFromNanos(std::int64_t unix_nanos) {
  return static_cast<std::uint64_t>(unix_nanos / 100) + kUuidEpochOffset;
}

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Some links report a placeholder in place of a hardware address: all zero
// bytes, or the IPv4 / IPv6 endpoint address of a tunnel.
bool reportsNoAddress(const Link& link) {
  if (allZero(link.address)) return true;
  switch (link.type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return link.address.size() == 4;
    case ARPHRD_TUNNEL6:
    case ARPHRD_IP6GRE:
      return link.address.size() == 16;
    default:
      return false;
  }
}

}  // namespace

IdSources& systemIdSources() {
  // Leaked on purpose: exit skips clean-up, so workers may still mint ids
  // while the process ends.
  static SystemIdSources* const sources = new SystemIdSources();
  return *sources;
}

NoteIdGenerator::NoteIdGenerator(IdSources& sources) : sources_(sources) {}

NoteId NoteIdGenerator::newNoteId() {
  std::uint64_t timestamp;
  std::uint16_t sequence;
  {
    base::MutexLock lock(time_mutex_);
    const std::int64_t now = sources_.nowNanos();
    if (clock_sequence_ == 0) {
      std::array<std::uint8_t, 2> r;
      sources_.randomBytes(r);
      const auto drawn = static_cast<std::uint16_t>((r[0] << 8) | r[1]);
      clock_sequence_ = (drawn & kSequenceMask) | kVariantBits;
    }
    timestamp = timestampFromNanos(now);
    // The same interval again, or a clock stepped back: the next sequence
    // value keeps the id apart from the earlier ones.
    if (timestamp <= last_timestamp_) {
      clock_sequence_ =
          static_cast<std::uint16_t>(((clock_sequence_ + 1) & kSequenceMask) | kVariantBits);
    }
    last_timestamp_ = timestamp;
    sequence = clock_sequence_;
  }
  const Node node = currentNode();

  NoteId id;
  id[0] = static_cast<std::uint8_t>(timestamp >> 24);
  id[1] = static_cast<std::uint8_t>(timestamp >> 16);
  id[2] = static_cast<std::uint8_t>(timestamp >> 8);
  id[3] = static_cast<std::uint8_t>(timestamp);
  id[4] = static_cast<std::uint8_t>(timestamp >> 40);
  id[5] = static_cast<std::uint8_t>(timestamp >> 32);
  id[6] = static_cast<std::uint8_t>(kVersionBits | ((timestamp >> 56) & 0x0F));
  id[7] = static_cast<std::uint8_t>(timestamp >> 48);
  id[8] = static_cast<std::uint8_t>(sequence >> 8);
  id[9] = static_cast<std::uint8_t>(sequence);
  std::copy(node.begin(), node.end(), id.begin() + 10);
  return id;
}

NoteIdGenerator::Node NoteIdGenerator::currentNode() {
  base::MutexLock lock(node_mutex_);
  const bool chosen =
      std::any_of(node_.begin(), node_.end(), [](std::uint8_t b) { return b != 0; });
  if (!chosen) node_ = chooseNode();
  return node_;
}

NoteIdGenerator::Node NoteIdGenerator::chooseNode() {
  // The list is asked for once and kept: a node that comes out all zero is
  // chosen again from the same list.
  if (!links_held_) {
    if (auto list = sources_.links()) {
      links_ = std::move(*list);
      links_held_ = true;
    }
  }
  Node node{};
  for (const Link& link : links_) {
    if (link.address.size() >= kNodeSize && !reportsNoAddress(link)) {
      std::copy_n(link.address.begin(), kNodeSize, node.begin());
      return node;
    }
  }
  sources_.randomBytes(node);
  // Marks the node as not a real hardware address.
  node[0] |= kMulticastBit;
  return node;
}

std::string noteIdText(const NoteId& id) {
  char text[36];
  std::size_t at = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = base::kLowerHexDigits[id[i] >> 4];
    text[at++] = base::kLowerHexDigits[id[i] & 0x0F];
  }
  return std::string(text, sizeof(text));
}

NoteIdGenerator& processIdGenerator() {
  static NoteIdGenerator* const generator = new NoteIdGenerator(systemIdSources());
  return *generator;
}

}  // namespace notesd::ids
