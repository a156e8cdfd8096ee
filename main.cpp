// Start-up: greet the console, create the store handle, register the routes,
// announce the port, then serve until a failure ends the process.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/logger.h"
#include "base/write_all.h"
#include "endpoints/endpoints.h"
#include "ids/note_id.h"
#include "notes/note_store.h"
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

}  // namespace

int main() {
  using namespace notesd;
  raiseDescriptorLimit();
  // A fixed threshold; should it be refused, only memory use differs.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  base::writeAll(STDOUT_FILENO, "ugh. can i go back to eep?\n");
  base::writeAll(STDOUT_FILENO, "*eeps*\n");

  auto created = notes::createStore(kDriver, kDataSource);
  if (!created.ok()) base::fatalStop(created.message());
  // The store, the router and the server live until the process ends: the
  // only ways out are the fatal stop and signals, and neither cleans up.
  notes::NoteStore& db = *created.value();
  auto* router = new server::Router;
  endpoints::registerEndpoints(*router, db, ids::processIdGenerator());

  base::writeAll(STDOUT_FILENO, "listening on :3000\n");
  auto* http = new server::Server(*router);
  // Each database connection holds the file and its WAL; all of them share
  // one more, the WAL's shared memory.
  http->countStoreDescriptors([&db] {
    const std::size_t open = db.openConnections();
    return open == 0 ? 0 : 2 * open + 1;
  });
  if (auto failure = http->listen(kPort)) base::fatalStop(*failure);
  base::fatalStop(http->serve());
}
