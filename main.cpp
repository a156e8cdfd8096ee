// Start-up: greet the console, create the store handle, register the routes,
// announce the port, then serve until a failure ends the process.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/write_all.h"
#include "endpoints/endpoints.h"
#include "notes/note_id.h"
#include "notes/note_store.h"
#include "server/logger.h"
#include "server/router.h"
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

// Every open connection, idle ones included, holds a descriptor: take as many
// as the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The store's connections: one for each worker, so that no worker ever
// waits for one, and one for the committer; at least kMinStoreConnections,
// and no more than a sixteenth of the descriptor limit (each may hold four).
constexpr std::size_t kMinStoreConnections = 4;
constexpr std::size_t kDescriptorsPerStoreShare = 16;

std::size_t storeConnections() {
  rlimit limit{};
  std::size_t cap = SIZE_MAX;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    cap = static_cast<std::size_t>(limit.rlim_cur) / kDescriptorsPerStoreShare;
  }
  const std::size_t wanted = notesd::server::Server::workerBound() + 1;
  return std::max(kMinStoreConnections, std::min(wanted, cap));
}

}  // namespace

int main() {
  using namespace notesd;
  raiseDescriptorLimit();
  // A fixed threshold; should it be refused, only memory use differs.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  base::writeAll(STDOUT_FILENO, "ugh. can i go back to eep?\n");
  base::writeAll(STDOUT_FILENO, "*eeps*\n");

  auto created = notes::createStore(kDriver, kDataSource, storeConnections());
  if (!created.ok()) server::fatalStop(created.message());
  // The store, the router and the server live until the process ends: the
  // only ways out are the fatal stop and signals, and neither cleans up.
  notes::NoteStore& db = *created.value();
  auto* router = new server::Router;
  endpoints::registerEndpoints(*router, db, notes::processIdGenerator());

  base::writeAll(STDOUT_FILENO, "listening on :3000\n");
  auto* http = new server::Server(*router);
  http->reserveForStore(db.maxDescriptors());
  if (auto failure = http->listen(kPort)) server::fatalStop(*failure);
  server::fatalStop(http->serve());
}
