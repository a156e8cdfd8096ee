// Router: the route table. Exact paths, for every method and Host, filled
// before serving and only read afterwards, so lookups need no lock.
// It also answers what reaches no handler: the target "*" (400), a path not
// in clean form (301 to the cleaned path) and an unknown path (404).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "handler/reply.h"
#include "handler/request.h"

namespace notesd::handler {

using Handler = std::function<void(Request&, Reply&)>;

class Router {
 public:
  // Registers a handler for one exact path such as "/get".
  void add(std::string pattern, Handler handler);

  // The handler the request reaches, or nullptr when the router answers it
  // itself (the target "*", a path to redirect, an unknown path).
  const Handler* select(const http::RequestHead& head) const;

  // Answers a request: runs `selected` (select's answer for its head) when
  // there is one, else gives the router's own reply.
  void serve(const Handler* selected, Request& request, Reply& reply) const;
  void serve(Request& request, Reply& reply) const {
    serve(select(request.head()), request, reply);
  }

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace notesd::handler
