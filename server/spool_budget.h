// SpoolBudget: the server's account of the temporary files of large
// replies (spool.h): how many are open and how many bytes they hold together,
// within what their file system may take (spill_room.h). A reply takes a
// place before its body is made; the place stands for the descriptor its file
// may need, and is given back once the body is made without a file or its
// file is closed. A place is granted while the files hold less than the
// ceiling, their file system has room beyond its reserve, a descriptor is
// free for it and fewer than the most producers make a spilling body;
// otherwise the reply waits, in order of arrival, until bytes or descriptors
// are freed. A body larger than the ceiling still goes out, alone.
//
// When a file cannot be had (no place, no room on its file system, or its
// creation or a write failed: a full or read-only disk, a file-size limit),
// a body of at most kHeldReplyBound goes on in memory, from an allowance of
// kHeldRepliesCeiling for all such bodies together; past either it waits
// for room like the others. Nothing the spool does ends the process.
//
// Under pressure (a reply waits), the replies whose clients have taken no
// byte for kStallLimit or longer lose their connection, the longest stalled
// first, until the waiting one fits: tick() decides, once a second.
//
// Thread-safe: a SpoolBudget serves every worker at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>

#include "base/mutex.h"
#include "server/spill_room.h"

namespace notesd::server {

// Bytes of a reply kept in memory; the rest goes to its temporary file.
inline constexpr std::size_t kSpoolMemory = 256 * 1024;
// Bytes all temporary files of replies may hold together before new replies
// wait for room.
inline constexpr std::uint64_t kSpoolCeiling = std::uint64_t{1} << 30;
// A body that cannot have a file goes on in memory up to this size, so a
// small listing never waits behind large ones ...
inline constexpr std::uint64_t kHeldReplyBound = 1024 * 1024;
// ... while such bodies hold less than this together.
inline constexpr std::uint64_t kHeldRepliesCeiling = 64 * 1024 * 1024;
// A reply whose client has taken no byte for this long may be closed, but
// only while another waits for room.
inline constexpr std::chrono::seconds kStallLimit{10};
// After a file could not be made or take a write, no reply is granted room
// for one for this long unless a file is freed first.
inline constexpr std::chrono::seconds kTroubleRetry{2};

// The directory SQLite would put its own temporary files in: SQLITE_TMPDIR,
// else TMPDIR, else the first of /var/tmp, /usr/tmp, /tmp that is a
// writable directory, else the working directory.
std::string temporaryDirectory();

// What a waiting reply was granted: its place, bytes of room set aside for
// its file (the body's size when it last tried); a producer's turn when it
// holds one already.
struct SpoolGrant {
  std::uint64_t reserved = 0;
  bool producing = false;
  bool place = false;
};

class SpoolBudget {
 public:
  // Descriptors free now for temporary files, the places aside (the
  // server's DescriptorBudget::roomFor). Called often, at times
  // under the budget's lock: it must be cheap and take no lock itself.
  using Room = std::function<std::size_t()>;
  // Bytes the directory's file system may take now beyond its reserve
  // (SpillRoom::room; tests give their own).
  using DiskRoom = std::function<std::uint64_t()>;
  using Clock = std::chrono::steady_clock;

  // `disk` null: the directory's own SpillRoom. `memory_ceiling`: the most
  // all files may hold when memory backs them (default: the SpillRoom's).
  SpoolBudget(std::string directory, std::uint64_t ceiling, Room room, DiskRoom disk = nullptr,
              std::uint64_t memory_ceiling = 0);
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  const std::string& directory() const { return spill_.directory(); }
  // The file system's means; set its database before serving.
  SpillRoom& spillRoom() { return spill_; }
  // At most `count` replies make a body that spills at one time (at least
  // one). Before serving.
  void setProducers(std::size_t count) { producers_ = count == 0 ? 1 : count; }
  std::size_t producers() const { return producers_; }
  // Whether a body that grows past memory on a worker is handed to the
  // server's producer threads to be made there (the server's own; set
  // before serving): see SpoolWait::hand_off.
  void handOffSpills(bool on) { hand_off_ = on; }
  bool handsOffSpills() const { return hand_off_; }

  // Takes a place when one is to be had now and no one waits before.
  bool tryEnter();
  // As enter(0, ...) with a grant that needs no arguments.
  bool enter(std::function<void()> granted);
  // Takes a place, and `need` bytes of room, when they are to be had now
  // and no one waits before (or `first`: the reply waited already, and
  // goes before those who wait): true, with what it got in `now`.
  // Otherwise false, and `granted` is called later, on the thread that
  // freed room, with what was taken on the caller's behalf.
  bool enter(std::uint64_t need, bool first, std::function<void(SpoolGrant)> granted,
             SpoolGrant* now);
  // Gives a place back.
  void leave();
  // A place for one more file of a reply that holds one already (a body
  // split over files by a file-size limit); no waiting.
  bool tryExtraPlace();
  // Bytes written to, and freed with, temporary files, beside the checks.
  void charge(std::uint64_t bytes);
  void credit(std::uint64_t bytes);
  // A reply's files, holding `own` bytes, grow by `bytes`, with `reserved`
  // bytes set aside for them before: charges them when the ceiling (unless
  // the reply is alone), the memory ceiling and the file system have room.
  bool grow(std::uint64_t bytes, std::uint64_t reserved, std::uint64_t own);
  // Room set aside and not used after all.
  void unreserve(std::uint64_t bytes);
  // A producer's turn, taken when a body first needs a file.
  bool tryProduce();
  void doneProducing();
  // Memory for a body that could not have a file (see kHeldReplyBound).
  bool holdInMemory(std::uint64_t bytes);
  void releaseMemory(std::uint64_t bytes);
  // A file could not be made or take a write: see kTroubleRetry.
  void fileFailed();
  // Looks again whether waiting replies fit (descriptors were freed).
  void recheck();

  // A reply on its way out that holds room, for the stall check. `socket`
  // (or -1) is its connection's; `sent` and `held` are kept up to date by
  // its owner. Registered and dropped by ReplySpool.
  struct Watched {
    int socket = -1;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> held{0};
    // The rest is the budget's, under its lock.
    std::uint64_t seen_sent = 0;
    int seen_queued = -1;
    Clock::time_point moved{};
    bool shut = false;
    std::list<Watched*>::iterator where;
  };
  void watch(Watched& reply);
  void unwatch(Watched& reply);
  // Once a second or so: notes which replies moved, lets file trouble pass,
  // and, when a reply waits that does not fit, closes the connections of
  // replies stalled for kStallLimit, the longest stalled first, until it
  // would. Returns how many it closed.
  std::size_t tick(Clock::time_point now);

  // Places taken now (each may hold a descriptor), and bytes held now.
  std::size_t places() const;
  std::uint64_t bytes() const;
  std::size_t waiting() const;
  std::uint64_t heldInMemory() const { return held_.load(); }
  std::size_t producing() const { return producing_.load(); }

 private:
  struct Waiter {
    std::uint64_t need;
    std::function<void(SpoolGrant)> granted;
  };
  // Whether a file of `need` more bytes fits beside `places` taken, with
  // `freeing` bytes on their way back. Under mutex_ or not (a hint).
  bool fileFits(std::size_t places, std::uint64_t need, std::uint64_t freeing) const;
  // Whether a body of `need` bytes may be held in memory instead, with
  // `freeing` bytes of the allowance on their way back.
  bool memoryFits(std::uint64_t need, std::uint64_t freeing) const;
  bool inTrouble() const;
  // Takes what a waiter of `need` bytes needs, when it fits; under mutex_.
  bool grantFirst(std::uint64_t need, SpoolGrant& grant) REQUIRES(mutex_);
  // Whether a body of `need` bytes can never fit (past the memory ceiling).
  bool hopeless(std::uint64_t need) const;
  // The first waiter that can fit some day; under mutex_.
  std::deque<Waiter>::iterator firstHopeful() REQUIRES(mutex_);
  void grantWaiting() EXCLUDES(mutex_);

  SpillRoom spill_;
  const std::uint64_t ceiling_;
  const Room room_;
  const DiskRoom disk_;
  std::uint64_t memory_ceiling_;
  std::size_t producers_ = SIZE_MAX;
  bool hand_off_ = false;

  // A place is taken and given back without the lock; the lock guards the
  // queue of waiters, whose length `waiting_` shows to those who give back,
  // and the checks that charge room.
  std::atomic<std::size_t> places_{0};
  std::atomic<std::uint64_t> bytes_{0};
  // Room set aside for granted replies, not yet written.
  std::atomic<std::uint64_t> promised_{0};
  std::atomic<std::size_t> producing_{0};
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::size_t> waiting_{0};
  // Clock ticks (since its epoch) of the last failed file; 0: none.
  std::atomic<std::int64_t> trouble_since_{0};
  mutable base::Mutex mutex_;
  std::deque<Waiter> waiters_ GUARDED_BY(mutex_);
  std::list<Watched*> watched_ GUARDED_BY(mutex_);
};

}  // namespace notesd::server
