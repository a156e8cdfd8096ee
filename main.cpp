// Start-up: greet the console, create the store handle, register the routes,
// announce the port, then serve until a failure ends the process.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bus_error.h"
#include "base/descriptor_budget.h"
#include "base/error_text.h"
#include "base/logger.h"
#include "base/status.h"
#include "base/write_all.h"
#include "endpoints/endpoints.h"
#include "handler/router.h"
#include "ids/note_id.h"
#include "notes/note_store.h"
#include "server/inherited_listener.h"
#include "server/server.h"

namespace {

constexpr std::uint16_t kPort = 3000;
constexpr const char* kDriver = "sqlite";
constexpr const char* kDataSource = "./db/notes.db";

// Large buffers (a big head or form body, a large reply) come straight from
// the system and go back to it when freed. Left to itself, malloc raises this
// threshold each time such a buffer is freed, and later ones then stay behind
// in the workers' arenas: a burst of large requests would leave the process
// that much larger for good.
constexpr int kMmapThreshold = 128 * 1024;
// The workers share at most this many malloc arenas. Each arena keeps what
// is freed in it for reuse, and with one arena per worker a burst left the
// process that much larger in every one of them; small allocations are
// served from each thread's own cache without taking an arena's lock.
constexpr int kMallocArenas = 8;

// Every open connection, idle ones included, holds a descriptor: take as many
// as the hard limit allows. Fails with the call's name and the system's text.
notesd::base::Status raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return notesd::base::Status::failure("getrlimit: " + notesd::base::errorText(errno));
  }
  if (limit.rlim_cur >= limit.rlim_max) return notesd::base::Status::success();
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return notesd::base::Status::failure("setrlimit: " + notesd::base::errorText(errno));
  }
  return notesd::base::Status::success();
}

// The store's connections: one for each worker, so that no worker waits
// for one, and one for the committer (the store opens fewer when the
// descriptor limit is low).
std::size_t storeConnections() { return notesd::server::Server::workerBound() + 1; }

// What the database may need on its file system beside the replies'
// temporary files: its WAL twice at the bound its checkpoints keep (the
// committer's own at the busy bound, plus its longest back-off while a
// reader holds an old snapshot; pages of SQLite's default 4 KiB, which the
// schema keeps; twice, as readers can hold it past the bound a while) and
// room for the file to grow.
constexpr std::uint64_t kDatabaseGrowth = 64 * 1024 * 1024;
constexpr std::uint64_t kDatabaseNeeds =
    2 *
        std::uint64_t{notesd::notes::NoteStore::kCheckpointPagesBusy +
                      notesd::notes::NoteStore::kRestartBackoffPages} *
        4096 +
    kDatabaseGrowth;

}  // namespace

int main() {
  using namespace notesd;
  // Taken before any thread runs, as it clears variables of the environment;
  // a failure stops the start where opening the port would have.
  base::Result<base::UniqueFd> inherited = server::takeInheritedListener();
  // Refused, the service still runs, on the descriptors it was given.
  if (const base::Status raised = raiseDescriptorLimit(); !raised.ok()) {
    base::logLine(raised.message());
  }
  // A page of the mapped database that cannot be read says why before the
  // signal ends the process; should the handler be refused, it ends silent.
  (void)base::announceBusErrors();
  // A fixed threshold; should it be refused, only memory use differs.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
  base::writeAll(STDOUT_FILENO, "ugh. can i go back to eep?\n");
  base::writeAll(STDOUT_FILENO, "*eeps*\n");

  auto created = notes::createStore(kDriver, kDataSource, storeConnections());
  if (!created.ok()) base::fatalStop(created.message());
  // The store and the router live until the process ends: the only ways out
  // are the fatal stop and signals, and neither cleans up.
  notes::NoteStore& db = *created.value();
  auto* router = new handler::Router;
  endpoints::registerEndpoints(*router, db, ids::processIdGenerator());

  base::writeAll(STDOUT_FILENO, "listening on :3000\n");
  // The most descriptors the store may hold at once (its database
  // connections, a fixed set, fewer under a lower limit) stay free for it,
  // open or not, whatever the clients take.
  const auto descriptors = std::make_unique<base::DescriptorBudget>();
  const base::DescriptorBudget::Share store_share =
      descriptors->keep([&db] { return db.maxDescriptors(); });
  // Owned here, made after what it serves from: were its end ever reached,
  // its workers would stop before the store, the router and the budget.
  const auto http_server =
      std::make_unique<server::Server>(*router, server::LingerTimes{}, descriptors.get());
  http_server->spillBesideDatabase(kDataSource, kDatabaseNeeds);
  if (!inherited.ok()) base::fatalStop(inherited.message());
  // Under systemd the socket unit's listener, held across restarts; started
  // by hand, a listener of its own.
  const base::Status listening = inherited.value().valid()
                                     ? http_server->listenOn(std::move(inherited.value()))
                                     : http_server->listen(kPort);
  if (!listening.ok()) base::fatalStop(listening.message());
  // It serves until an accept fails for good: nothing here stops it.
  const base::Status served = http_server->serve();
  base::fatalStop(served.message());
}
