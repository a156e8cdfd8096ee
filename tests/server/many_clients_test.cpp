// Many clients at once against the whole service (endpoints, store, workers
// handing connections to one another between requests): each client owns a
// user, keeps its connection alive, pipelines now and then, sends bodies by
// length and chunked, and reconnects from time to time. Every reply must be
// the one its own requests call for, and afterwards the database must hold
// exactly what the replies said. Run under ThreadSanitizer by scripts/test.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/test_service.h"

namespace notesd::server {
namespace {

using testing::RawClient;
using testing::TestService;

constexpr int kClients = 16;
constexpr int kRounds = 30;
// Notes a client keeps at most, so that a listing stays under the 2,048
// bytes that get a Content-Length.
constexpr std::size_t kMaxNotes = 12;

struct Reply {
  std::string status;
  std::string body;
};

std::optional<Reply> split(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::size_t line_end = raw->find("\r\n");
  const std::size_t start = raw->find("\r\n\r\n");
  if (line_end == std::string::npos || start == std::string::npos) return std::nullopt;
  return Reply{raw->substr(0, line_end), raw->substr(start + 4)};
}

// The quoted texts of a listing of plain ASCII notes, as (id, text) pairs.
std::set<std::pair<std::string, std::string>> listed(std::string_view body) {
  std::vector<std::string> texts;
  for (std::size_t open = body.find('"'); open != std::string_view::npos;) {
    const std::size_t close = body.find('"', open + 1);
    if (close == std::string_view::npos) break;
    texts.emplace_back(body.substr(open + 1, close - open - 1));
    open = body.find('"', close + 1);
  }
  std::set<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) pairs.emplace(texts[i], texts[i + 1]);
  return pairs;
}

// Texts joined into one. A literal followed by a temporary string would do,
// but g++ 12 at -O2 reads that insert as an overlapping copy (-Wrestrict).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

std::string get(const std::string& target, std::string_view extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

std::string postNew(const std::string& user, const std::string& text, bool chunked) {
  const std::string body = "user=" + user + "&data=" + text;
  std::string request =
      "POST /new HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  if (!chunked)
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::size_t half = body.size() / 2;
  auto hex = [](std::size_t n) {
    char digits[16];
    return std::string(digits,
                       static_cast<std::size_t>(std::snprintf(digits, sizeof digits, "%zx", n)));
  };
  return request + "Transfer-Encoding: chunked\r\n\r\n" + hex(half) + "\r\n" +
         body.substr(0, half) + "\r\n" + hex(body.size() - half) + "\r\n" + body.substr(half) +
         "\r\n0\r\n\r\n";
}

// One client's run; `notes` is what it has been told is stored for its user.
void runClient(std::uint16_t port, int index, std::map<std::string, std::string>& notes) {
  const std::string user = join({"u", std::to_string(index)});
  std::optional<RawClient> client(port);
  auto ask = [&](const std::string& request) {
    client->send(request);
    return split(client->readReply());
  };

  for (int round = 0; round < kRounds; ++round) {
    const std::string text = join({"t", std::to_string(index), "-", std::to_string(round)});
    std::optional<Reply> made = ask(postNew(user, text, round % 2 == 1));
    ASSERT_TRUE(made && made->status == "HTTP/1.1 200 OK") << user << " round " << round;
    ASSERT_EQ(made->body.size(), 36u);
    notes[made->body] = text;

    if (round % 3 == 2) {
      const std::string& id = notes.begin()->first;
      const std::string changed = join({"r", std::to_string(round)});
      std::optional<Reply> r = ask(get("/replace?user=" + user + "&id=" + id + "&data=" + changed));
      ASSERT_TRUE(r && r->body == "OK") << user << " round " << round;
      notes[id] = changed;
    }
    if (notes.size() > kMaxNotes || round % 4 == 3) {
      const std::string id = std::prev(notes.end())->first;
      std::optional<Reply> r = ask(get("/remove?user=" + user + "&id=" + id));
      ASSERT_TRUE(r && r->body == "OK") << user << " round " << round;
      notes.erase(id);
    }

    std::set<std::pair<std::string, std::string>> want(notes.begin(), notes.end());
    if (round % 5 == 4) {
      // Two requests in one send: the answers come in order.
      client->send(get("/get?user=" + user) + get("/get?user=" + user + "&max=1"));
      std::optional<Reply> all = split(client->readReply());
      std::optional<Reply> one = split(client->readReply());
      ASSERT_TRUE(all && one) << user << " round " << round;
      EXPECT_EQ(listed(all->body), want) << user << " round " << round;
      EXPECT_EQ(listed(one->body).size(), 1u) << user << " round " << round;
    } else {
      std::optional<Reply> all = ask(get("/get?user=" + user));
      ASSERT_TRUE(all && all->status == "HTTP/1.1 200 OK") << user << " round " << round;
      EXPECT_EQ(listed(all->body), want) << user << " round " << round;
    }

    if (round % 7 == 6) {
      std::optional<Reply> last = ask(get("/get?user=" + user + "&max=0", "Connection: close\r\n"));
      ASSERT_TRUE(last && last->body == "[]");
      EXPECT_TRUE(client->closedByPeer());
      client.emplace(port);
    }
  }
}

// On the service's own schema (WAL): in the rollback journal a steady stream
// of writes can keep a listing out past the store's busy timeout, which ends
// the process.
TEST(ManyClients, EveryReplyAndTheDatabaseAgree) {
  TestService service;
  std::vector<std::map<std::string, std::string>> notes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { runClient(service.port(), i, notes[i]); });
  }
  for (std::thread& t : clients) t.join();

  std::vector<std::map<std::string, std::string>> stored(kClients);
  for (const auto& row : service.rows()) {
    ASSERT_EQ(row.size(), 3u);
    const int index = std::stoi(row[1].substr(1));
    ASSERT_TRUE(index >= 0 && index < kClients) << row[1];
    EXPECT_TRUE(stored[index].emplace(row[0], row[2]).second) << "id stored twice: " << row[0];
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(stored[i], notes[i]) << "user u" << i;
}

}  // namespace
}  // namespace notesd::server
