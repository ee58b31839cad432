// The route table of the web manager and the checks every request passes before a handler runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_message.h"

namespace qmx::web {

using Handler = std::function<void(const Request&, Response&)>;

struct Route {
  // A pattern ending in "/" matches every path below it; any other matches itself only; "/"
  // matches whatever no other pattern does.
  std::string pattern;
  // Empty while the page is not part of this build: the route then answers 404.
  Handler handler;
  std::vector<std::string> methods;  // empty: every method
  bool guarded = false;              // passes the first-execution guard
  // Whether the request does more than show (its "op" changes something). Such a request is
  // refused when another site sent it. Empty: never.
  std::function<bool(const Request&)> changes_state;
};

// The usual rule of the pages: a request changes state when it carries an "op" that is not one
// of the operations that only show.
std::function<bool(const Request&)> OpChangesState(std::vector<std::string> show_only_ops = {});

class RouteTable {
 public:
  void Add(Route route);

  struct Match {
    const Route* route = nullptr;  // null when nothing matches
    std::string redirect;          // set when the path must be asked for with its slash
  };
  // The longest pattern that matches; a folder asked for without its slash redirects.
  Match Find(std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// The path with "." and ".." elements and repeated slashes removed, rooted, a trailing slash
// kept.
std::string CleanRequestPath(std::string_view path);

// Whom the web manager answers. A page on another site could otherwise reach it through a name
// that resolves to this machine (DNS rebinding), so the Host header must name this machine: a
// loopback name, an IP address (a browser sends one only when the user typed it), the
// configured address or the machine's own name.
struct HostPolicy {
  std::string configured_address;
  std::string host_name;

  bool Allows(std::string_view host_header) const;
};

// Whether the browser says that another site sent the request (Sec-Fetch-Site, or else an
// Origin that is not this server's).
bool IsCrossSiteRequest(const Request& request);

// Everything between reading a request and its handler: the host check, path cleaning and the
// folder redirect, the route's methods, the cross-site check of requests that change state, and
// the handler itself.
void Dispatch(const RouteTable& routes, const HostPolicy& hosts, const Request& request,
              Response& response);

}  // namespace qmx::web
