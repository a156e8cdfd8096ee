#include "handler/router.h"

#include <string_view>

#include "http/path.h"
#include "http/reply_texts.h"

namespace notesd::handler {
namespace {

// The Location is the cleaned path and the query as they were sent, escapes
// included.
void redirect(Request& request, Reply& reply, const std::string& target) {
  reply.setHeader("Location", target);
  std::string_view method = request.method();
  if (method == "GET" || method == "HEAD") {
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  reply.setStatus(301);
  // Only GET gets the body on the wire; HEAD writes it too, for its length,
  // and the reply drops it.
  if (method == "GET" || method == "HEAD") {
    reply.write("<a href=\"" + http::htmlEscape(target) + "\">Moved Permanently</a>.\n\n");
  }
}

void notFound(Reply& reply) {
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.setStatus(404);
  reply.write("404 page not found\n");
}

}  // namespace

void Router::add(std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

const Handler* Router::select(const http::RequestHead& head) const {
  if (head.target == "*") return nullptr;
  // CONNECT paths are matched as sent: they are neither cleaned nor redirected.
  if (head.method != "CONNECT" && http::cleanPath(head.path) != head.path) return nullptr;
  for (const Route& route : routes_) {
    if (http::pathMatches(head.path, route.pattern)) return &route.handler;
  }
  return nullptr;
}

void Router::serve(const Handler* selected, Request& request, Reply& reply) const {
  if (selected != nullptr) {
    (*selected)(request, reply);
    return;
  }
  const http::RequestHead& head = request.head();
  if (head.target == "*") {
    if (head.atLeast11()) reply.setHeader("Connection", "close");
    reply.setStatus(400);
    return;
  }
  if (head.method != "CONNECT") {
    std::string cleaned = http::cleanPath(head.path);
    if (cleaned != head.path) {
      // Browsers read "/\" at the start of a Location as "//", another host:
      // a backslash goes out escaped, which names the same path here.
      for (std::size_t at = cleaned.find('\\'); at != std::string::npos;
           at = cleaned.find('\\', at + 3)) {
        cleaned.replace(at, 1, "%5C");
      }
      if (!head.raw_query.empty()) cleaned.append("?").append(head.raw_query);
      redirect(request, reply, cleaned);
      return;
    }
  }
  notFound(reply);
}

}  // namespace notesd::handler
