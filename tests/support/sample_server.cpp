/*
 * Gives the wire tests one common server and shorthand for talking to it. The calls in sample
 * reach it through sampleServer, so whichever comes first starts it and the rest reuse it. Replies
 * pass through maskDate, which is why helloReply carries an asterisk as its date.
 */
#include "tests/support/sample_server.h"

#include <charconv>
#include <stdexcept>

#include "tests/support/http_client.h"
#include "tests/support/in_process_server.h"

namespace notesd::testing {

namespace {

void addSampleRoutes(handler::Router& router) {
  using handler::Reply;
  using handler::Request;
  router.add("/hello", [](Request&, Reply& reply) { reply.write("hello"); });
  router.add("/big", [](Request& request, Reply& reply) {
    std::size_t n = 0;
    std::string_view text = request.params().value("n");
    // Text that is no number, or one too large for size_t, leaves n at 0 and so gives an empty
    // body.
    std::from_chars(text.data(), text.data() + text.size(), n);
    reply.write(std::string(n, 'x'));
  });
  router.add("/form", [](Request& request, Reply& reply) {
    reply.write("a=" + std::string(request.params().value("a")));
  });
  router.add("/binary", [](Request&, Reply& reply) { reply.write(std::string("\x01\x02", 2)); });
  router.add("/p", [](Request& request, Reply& reply) {
    std::string text;
    for (const auto& [name, values] : request.params().map()) {
      // A name with two values gets two lines, such as a=1 and a=2.
      for (const auto& value : values) text += name + "=" + value + "\n";
    }
    if (!request.gatheredWhole()) text += "incomplete\n";
    reply.write(text.empty() ? "none" : text);
  });
  router.add("/late", [](Request&, Reply& reply) {
    reply.write("late");
    reply.setStatus(400);
  });
  router.add("/fault", [](Request&, Reply&) { throw std::runtime_error("boom"); });
}

}  // namespace

server::Server& sampleServer() {
  // A static local is initialised once even when threads race to it; being a reference, it leaves
  // ownership with the shared list.
  static server::Server& server = startSharedServer(addSampleRoutes);
  return server;
}

std::string helloReply(std::string_view version, std::string_view connection) {
  std::string reply = "HTTP/" + std::string(version) +
                      " 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\n";
  if (!connection.empty()) reply += "Connection: " + std::string(connection) + "\r\n";
  return reply + "\r\nhello";
}

namespace sample {

std::uint16_t port() { return sampleServer().port(); }

std::string send(std::string_view request) { return maskDate(exchange(port(), request)); }

void runCases(const std::vector<WireCase>& cases) { runWireCases(port(), cases); }

}  // namespace sample
}  // namespace notesd::testing
