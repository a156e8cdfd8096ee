// Router: the route table. Exact paths, for every method and Host, filled
// before serving and only read afterwards, so lookups need no lock.
// It also answers what reaches no handler: the target "*" (400), a path not
// in clean form (301 to the cleaned path) and an unknown path (404).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/reply.h"
#include "server/request.h"

namespace notesd::server {

using Handler = std::function<void(Request&, Reply&)>;

class Router {
 public:
  // Registers a handler for one exact path such as "/get".
  void add(std::string pattern, Handler handler);

  // Selects the reply for a request: runs the matching handler or answers
  // the request itself.
  void serve(Request& request, Reply& reply) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace notesd::server
