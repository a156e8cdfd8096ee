// Note ids: time-based (version 1) UUIDs and their 36-character text form.
//
// NoteIdGenerator mints the 16 bytes of an id from the wall clock, a clock
// sequence drawn once from the random source, and a node taken from the first
// real hardware address (or random bytes when there is none). Its sources
// come in through IdSources so tests can fix them.
//
// Ownership: ids and texts are returned by value. systemIdSources() and
// processIdGenerator() are process-wide, built on first use and never
// destroyed. Thread-safety: newNoteId may be called from any number of
// threads at once; noteIdText is pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "ids/link_list.h"

namespace notesd::ids {

// The 16 bytes of a UUID, multi-byte fields big-endian.
using NoteId = std::array<std::uint8_t, 16>;

// What the generator needs from the operating system.
class IdSources {
 public:
  virtual ~IdSources() = default;
  // The wall clock (CLOCK_REALTIME) in nanoseconds since 1970-01-01 UTC;
  // negative before then.
  virtual std::int64_t nowNanos() = 0;
  // Fills every byte of `out` with strong random bytes. Never fails: the
  // real source ends the process instead.
  virtual void randomBytes(std::span<std::uint8_t> out) = 0;
  // The network links in the kernel's order; nullopt when the request fails.
  virtual std::optional<std::vector<Link>> links() = 0;
};

// The real clock, random source and link list.
IdSources& systemIdSources();

class NoteIdGenerator {
 public:
  // `sources` must outlive the generator.
  explicit NoteIdGenerator(IdSources& sources);
  NoteIdGenerator(const NoteIdGenerator&) = delete;
  NoteIdGenerator& operator=(const NoteIdGenerator&) = delete;

  // Mints one version-1 UUID. Never fails. Thread-safe: ids are handed out in
  // the order of the time lock, and an id whose timestamp does not exceed the
  // previous one gets the next clock sequence.
  NoteId newNoteId() EXCLUDES(time_mutex_, node_mutex_);

 private:
  using Node = std::array<std::uint8_t, 6>;

  // Chooses the node on first use (or while it is still all zero) and returns
  // a copy.
  Node currentNode() EXCLUDES(node_mutex_);
  // The first qualifying hardware address of the held link list, else random
  // bytes with the multicast bit set.
  Node chooseNode() REQUIRES(node_mutex_);

  IdSources& sources_;

  base::Mutex time_mutex_;  // guards last_timestamp_ and clock_sequence_
  std::uint64_t last_timestamp_ GUARDED_BY(time_mutex_) = 0;
  // Exactly as it goes into bytes 8-9, variant bits included; 0 until drawn.
  std::uint16_t clock_sequence_ GUARDED_BY(time_mutex_) = 0;

  base::Mutex node_mutex_;               // guards node_, links_ and links_held_
  Node node_ GUARDED_BY(node_mutex_){};  // all zero until chosen
  std::vector<Link> links_ GUARDED_BY(node_mutex_);
  bool links_held_ GUARDED_BY(node_mutex_) = false;
};

// The 36-character lower-case text of `id`: groups of 8, 4, 4, 4 and 12 hex
// digits joined by '-'. Pure.
std::string noteIdText(const NoteId& id);

// The one generator of the process, over systemIdSources().
NoteIdGenerator& processIdGenerator();

}  // namespace notesd::ids
