// The real binary, started on port 3000 in a scratch working directory: its
// console lines, the fatal stop and its exit status. Each test process moves
// into a network namespace of its own first, so a service running on the
// machine is never reached; without root the port is checked instead and
// the tests fail before talking to anyone (and the build runs them one at a
// time under one lock).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/http_client.h"
#include "tests/support/own_network.h"
#include "tests/support/sql.h"
#include "tests/support/temp_dir.h"

namespace notesd {
namespace {

constexpr std::uint16_t kPort = 3000;

// Runs before every test of the binary; a failure here fails them all.
class OwnPort : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto problem = testing::ownPort(kPort)) FAIL() << *problem;
  }
};
[[maybe_unused]] const auto* const kOwnPort = ::testing::AddGlobalTestEnvironment(new OwnPort);

std::string binary() {
  const char* path = std::getenv("NOTESD_BINARY");
  return path != nullptr ? path : "./notesd";
}

// A descriptor handed to the service as a service manager hands one over:
// as descriptor 3, with LISTEN_FDS and LISTEN_PID set.
struct Handover {
  int fd = -1;          // none when negative
  int count = 1;        // LISTEN_FDS
  bool own_pid = true;  // LISTEN_PID: the service's, or its parent's
};

// A started service process with its standard output and error.
class Service {
 public:
  // `max_files`: when set, the descriptor limit of the process (soft and hard).
  explicit Service(const std::string& workdir, rlim_t max_files = 0, Handover handover = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (chdir(workdir.c_str()) != 0) _exit(127);
      // Only the standard streams go to the service, and the handed-over
      // descriptor.
      int first_closed = 3;
      if (handover.fd >= 0) {
        if (handover.fd == 3) {
          fcntl(3, F_SETFD, 0);
        } else if (dup2(handover.fd, 3) != 3) {
          _exit(127);
        }
        first_closed = 4;
        setenv("LISTEN_FDS", std::to_string(handover.count).c_str(), 1);
        setenv("LISTEN_PID", std::to_string(handover.own_pid ? getpid() : getppid()).c_str(), 1);
      }
      for (int fd = first_closed; fd < 1024; ++fd) close(fd);
      setenv("TZ", "UTC", 1);
      if (max_files != 0) {
        rlimit limit{max_files, max_files};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::string path = binary();
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = base::UniqueFd(out[0]);
    err_ = base::UniqueFd(err[0]);
  }
  ~Service() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the process to end; its exit status, or -signal.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void terminate() { kill(pid_, SIGTERM); }

  // The next `lines` lines of a stream (fewer when it ends or nothing comes
  // for the ceiling); what a read brought beyond them stays for the next call,
  // so two log lines that arrive together are still taken one by one.
  static std::string readLines(int fd, std::string& pending, int lines, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto linesEnd = [&] {
      std::size_t end = 0;
      for (int i = 0; i < lines; ++i) {
        end = pending.find('\n', end);
        if (end == std::string::npos) return end;
        ++end;
      }
      return end;
    };
    std::size_t end;
    while ((end = linesEnd()) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::string text = pending.substr(0, end);
    pending.erase(0, end);
    return text;
  }
  std::string stdoutLines(int lines) { return readLines(out_.get(), out_pending_, lines); }
  std::string stderrLines(int lines) { return readLines(err_.get(), err_pending_, lines); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  base::UniqueFd out_, err_;
  std::string out_pending_, err_pending_;
};

const char* kGreeting = "ugh. can i go back to eep?\n*eeps*\nlistening on :3000\n";

// A fatal line is "YYYY/MM/DD HH:MM:SS " and the message.
void expectFatalLine(const std::string& line, const std::string& message_start,
                     const std::string& message_end) {
  ASSERT_GE(line.size(), 20u) << line;
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/') << line;
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':') << line;
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[19], ' ');
  std::string message = line.substr(20);
  EXPECT_EQ(message.substr(0, message_start.size()), message_start) << line;
  ASSERT_GE(message.size(), message_end.size());
  EXPECT_EQ(message.substr(message.size() - message_end.size()), message_end) << line;
}

// Sends one request to the service on port 3000, retrying until it listens
// (for at most 30 s: a loaded machine under a sanitizer starts it slowly).
std::string requestWhenListening(const std::string& request) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    testing::RawClient client(kPort);
    if (client.connected()) {
      client.send(request);
      return client.readAll(30000);
    }
    if (std::chrono::steady_clock::now() >= deadline) return "never listened";
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// A scratch working directory for the service, removed when the test ends.
enum class Database { kNone, kShipped };
struct Workdir {
  // kShipped: db/notes.db made from the shipped schema.
  explicit Workdir(Database database_file) {
    if (database_file == Database::kNone) return;
    mkdir(db.c_str(), 0755);
    testing::execSql(database, testing::shippedSchema());
  }
  testing::TempDir dir;
  std::string path = dir.path().string();
  std::string db = dir.file("db");
  std::string database = dir.file("db/notes.db");
};

TEST(ServiceProcess, PrintsThreeLinesAndServes) {
  Workdir dir(Database::kShipped);
  Service service(dir.path);
  EXPECT_EQ(service.stdoutLines(3), kGreeting);
  std::string reply = requestWhenListening("GET /get?user=a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.size() - 2), "[]");
  service.terminate();
  EXPECT_EQ(service.wait(), -SIGTERM);
}

TEST(ServiceProcess, TakenPortIsFatal) {
  // Hold the port with a listener of our own.
  base::UniqueFd holder(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(kPort);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);

  Workdir dir(Database::kShipped);
  Service service(dir.path);
  EXPECT_EQ(service.stdoutLines(3), kGreeting);
  std::string err = service.stderrLines(1);
  expectFatalLine(err, "listen tcp :3000: bind: address already in use\n",
                  "address already in use\n");
  EXPECT_EQ(service.wait(), 1);
}

// A TCP socket on an ephemeral loopback port, listening or only bound; its port.
base::UniqueFd loopbackSocket(bool listening, std::uint16_t& port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  if (listening) {
    EXPECT_EQ(listen(fd.get(), 16), 0);
  }
  EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return fd;
}

// A listener handed over by a service manager is served in place of one of
// the service's own; what cannot be served stops the start where a taken
// port would, and variables meant for another process change nothing.
TEST(ServiceProcess, HandedOverListener) {
  enum class Handed { kListener, kBoundOnly, kNotASocket };
  struct Case {
    const char* name;
    Handed handed;
    int count;
    bool own_pid;
    const char* fatal;  // the fatal message, or null when the service serves
  } cases[] = {
      {"listener", Handed::kListener, 1, true, nullptr},
      {"meant for the parent", Handed::kListener, 1, false, nullptr},
      {"two announced", Handed::kListener, 2, true,
       "listen tcp :3000: 2 descriptors handed over; the service takes one listening socket\n"},
      {"not listening", Handed::kBoundOnly, 1, true,
       "listen tcp :3000: descriptor 3 handed over is not a listening TCP socket\n"},
      {"no socket", Handed::kNotASocket, 1, true,
       "listen tcp :3000: descriptor 3 handed over: socket operation on non-socket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t handed_port = 0;
    base::UniqueFd fd = c.handed == Handed::kNotASocket
                            ? base::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC))
                            : loopbackSocket(c.handed == Handed::kListener, handed_port);
    Workdir dir(Database::kShipped);
    Service service(dir.path, 0, Handover{fd.get(), c.count, c.own_pid});
    EXPECT_EQ(service.stdoutLines(3), kGreeting);
    if (c.fatal != nullptr) {
      expectFatalLine(service.stderrLines(1), c.fatal, "\n");
      EXPECT_EQ(service.wait(), 1);
      continue;
    }
    // Served on the handed port only when it was meant for the service;
    // otherwise on a listener of its own on port 3000.
    const std::uint16_t served = c.own_pid ? handed_port : kPort;
    // The greeting comes before the listener: asked until it answers, for
    // as long as requestWhenListening waits.
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      reply = testing::exchange(served, "GET /get?user=a HTTP/1.0\r\n\r\n");
      if (!reply.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply.substr(reply.size() - 2), "[]");
    if (c.own_pid) {
      EXPECT_FALSE(testing::RawClient(kPort).connected()) << "port 3000 opened too";
    }
    service.terminate();
    EXPECT_EQ(service.wait(), -SIGTERM);
  }
}

TEST(ServiceProcess, MissingDirectoryEndsAtFirstRequest) {
  Workdir dir(Database::kNone);
  Service service(dir.path);
  EXPECT_EQ(service.stdoutLines(3), kGreeting);
  // The process ends without answering.
  EXPECT_EQ(requestWhenListening("GET /get?user=a HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  expectFatalLine(service.stderrLines(1), "unable to open database file", "(14)\n");
  EXPECT_EQ(service.wait(), 1);
  struct stat info;
  EXPECT_NE(stat(dir.db.c_str(), &info), 0) << "nothing may be created";
}

TEST(ServiceProcess, MissingTableEndsAtFirstRequest) {
  Workdir dir(Database::kNone);
  mkdir(dir.db.c_str(), 0755);
  Service service(dir.path);
  EXPECT_EQ(service.stdoutLines(3), kGreeting);
  EXPECT_EQ(requestWhenListening("GET /new?user=a&data=b HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  expectFatalLine(service.stderrLines(1), "SQL logic error: no such table: notes (1)\n", "(1)\n");
  EXPECT_EQ(service.wait(), 1);
  struct stat info;
  ASSERT_EQ(stat(dir.database.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
}

TEST(ServiceProcess, NullNoteTextEndsListing) {
  Workdir dir(Database::kShipped);
  testing::execSql(dir.database, "INSERT INTO notes VALUES('1','a','fine'),('2','a',NULL)");
  Service service(dir.path);
  EXPECT_EQ(requestWhenListening("GET /get?user=a HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  expectFatalLine(service.stderrLines(1),
                  "sql: Scan error on column index 2, name \"data\": "
                  "converting NULL to string is unsupported\n",
                  "unsupported\n");
  EXPECT_EQ(service.wait(), 1);
}

// An operator's shell that reads the file while the service runs: its
// connection, at its close, copies the WAL back into the file and deletes
// it when no other process holds a lock on the file. The service's open
// connections hold one all along, so the WAL stays, and a write
// acknowledged after that read is in the file once the service is gone.
TEST(ServiceProcess, AnotherProcessReadingTheFileLeavesTheWalToTheService) {
  Workdir dir(Database::kShipped);
  Service service(dir.path);
  EXPECT_EQ(service.stdoutLines(3), kGreeting);
  // A write and a listing: the committer's connection and a reading one.
  std::string reply = requestWhenListening("GET /new?user=u&data=first HTTP/1.0\r\n\r\n");
  ASSERT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << reply;
  reply = requestWhenListening("GET /get?user=u HTTP/1.0\r\n\r\n");
  ASSERT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << reply;

  EXPECT_EQ(testing::querySql(dir.database, "SELECT count(*) FROM notes"), testing::Rows{{"1"}});
  struct stat info;
  EXPECT_EQ(stat((dir.database + "-wal").c_str(), &info), 0) << "the WAL was deleted";

  reply = requestWhenListening("GET /new?user=u&data=second HTTP/1.0\r\n\r\n");
  ASSERT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << reply;
  service.terminate();
  EXPECT_EQ(service.wait(), -SIGTERM);
  EXPECT_EQ(testing::querySql(dir.database, "SELECT data FROM notes ORDER BY rowid"),
            (testing::Rows{{"first"}, {"second"}}));
}

TEST(ServiceProcess, AcceptRetriesWhenOutOfDescriptors) {
  // Under a limit of 26 the standard streams, the listener, the epoll set,
  // the eventfds of the server and the lingerer, the lingerer's epoll set
  // and the reserve kept for the store (its whole set of four connections,
  // the file's mapping and the committer's watch on the file) leave room for
  // a few connections; the rest wait in the backlog until some close.
  Workdir dir(Database::kShipped);
  Service service(dir.path, 26);
  EXPECT_EQ(service.stdoutLines(3), kGreeting);
  requestWhenListening("GET /nothing HTTP/1.0\r\n\r\n");
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<testing::RawClient>(kPort));
  // The delay starts at 5 ms and doubles while the wait goes on.
  std::string log = service.stderrLines(1);
  expectFatalLine(log, "http: Accept error: accept tcp [::]:3000: accept4: too many open files; ",
                  "retrying in 5ms\n");
  for (int i = 0; i < 10 && log.find("retrying in 10ms\n") == std::string::npos; ++i) {
    log += service.stderrLines(1);
  }
  EXPECT_NE(log.find("; retrying in 10ms\n"), std::string::npos) << log;
  // Once descriptors are free again the waiting connection is served.
  testing::RawClient& last = *clients.back();
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) clients[i].reset();
  last.send("GET /nothing HTTP/1.0\r\n\r\n");
  std::string reply = last.readAll(30000);
  EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
  service.terminate();
  EXPECT_EQ(service.wait(), -SIGTERM);
}

// Idle clients up to the descriptor limit cannot make opening the database
// fail: the accept loop keeps the store's share free, waits (and logs it),
// and the store still opens its connections.
TEST(ServiceProcess, ClientsCannotTakeTheStoresDescriptors) {
  Workdir dir(Database::kShipped);
  Service service(dir.path, 64);
  EXPECT_EQ(service.stdoutLines(3), kGreeting);
  requestWhenListening("GET /nothing HTTP/1.0\r\n\r\n");
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<testing::RawClient>(kPort));
  EXPECT_NE(service.stderrLines(1).find("accept4: too many open files; retrying in 5ms"),
            std::string::npos);
  // The first clients were accepted; each of them needs the store.
  for (int i = 0; i < 4; ++i) {
    clients[i]->send("GET /new?user=u&data=d HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = clients[i]->readReply().value_or("");
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
    clients[i]->send("GET /get?user=u HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(clients[i]->readReply().value_or("").substr(0, 15), "HTTP/1.1 200 OK");
  }
  // Once connections free, the waiting ones are served too.
  testing::RawClient& last = *clients.back();
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) clients[i].reset();
  last.send("GET /get?user=u HTTP/1.0\r\n\r\n");
  EXPECT_EQ(last.readAll(30000).substr(0, 15), "HTTP/1.0 200 OK");
  service.terminate();
  EXPECT_EQ(service.wait(), -SIGTERM);
}

}  // namespace
}  // namespace notesd
