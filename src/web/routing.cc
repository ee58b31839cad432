/*
 * Decides, for each request, whether a handler runs and which one. Dispatch applies its checks in
 * a fixed order. First HostPolicy::Allows tests the Host header. Next CleanRequestPath gives a 301
 * to the cleaned path, then RouteTable::Find matches a route or sends its folder redirect. Then
 * comes the route's method list, and last the cross-site test, which runs only when the route's
 * changes_state says the request alters something. Every redirect keeps the raw query string.
 */
#include "web/routing.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/path_rules.h"

namespace qmx::web {

std::function<bool(const Request&)> OpChangesState(std::vector<std::string> show_only_ops) {
  // The list is moved into the closure, so each route keeps its own copy. A request without an op
  // never counts as changing state. With {"show"}, op=show gives false and op=delete gives true.
  return [show_only_ops = std::move(show_only_ops)](const Request& request) {
    const std::string op = request.TrimmedFormValue("op");
    if (op.empty()) return false;
    return std::find(show_only_ops.begin(), show_only_ops.end(), op) == show_only_ops.end();
  };
}

void RouteTable::Add(Route route) { routes_.push_back(std::move(route)); }

RouteTable::Match RouteTable::Find(std::string_view path) const {
  auto matches = [](const Route& route, std::string_view p) {
    if (route.pattern.ends_with('/')) return p.starts_with(route.pattern);
    return p == route.pattern;
  };
  // Find makes three passes in order. An exact pattern without a trailing slash wins at once.
  // Otherwise, a path that names a folder pattern without its slash only gets a redirect: "/css"
  // with a route "/css/" yields {nullptr, "/css/"}. Otherwise the longest matching pattern wins,
  // so "/css/a.css" prefers "/css/" over "/". Because the comparison is strict, a later route with
  // the same pattern never replaces an earlier one.
  const Route* exact_or_prefix = nullptr;
  for (const Route& route : routes_) {
    if (!route.pattern.ends_with('/') && route.pattern == path) return {&route, ""};
  }
  // "/css" is not a page but the folder "/css/": ask for it with its slash.
  if (!path.ends_with('/')) {
    const std::string folder = std::string(path) + "/";
    for (const Route& route : routes_)
      if (route.pattern == folder) return {nullptr, folder};
  }
  for (const Route& route : routes_) {
    if (!matches(route, path)) continue;
    if (!exact_or_prefix || route.pattern.size() > exact_or_prefix->pattern.size())
      exact_or_prefix = &route;
  }
  return {exact_or_prefix, ""};
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // Example: "a//b/../c/" is rooted to "/a//b/../c/", cleaned to "/a/c", and gets its slash back
  // as "/a/c/". The slash is never added to "/" itself, so "//" becomes "/".
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = path_rules::CleanSlash(rooted);
  if (rooted.ends_with('/') && clean != "/") clean.push_back('/');
  return clean;
}

namespace {

// The host part of a Host header value: "[::1]:9010" -> "::1", "localhost:9010" -> "localhost".
std::string_view hostPart(std::string_view value) {
  // An opening bracket without a closing one yields an empty host, which Allows refuses.
  if (value.starts_with('[')) {
    const size_t end = value.find(']');
    return end == std::string_view::npos ? std::string_view{} : value.substr(1, end - 1);
  }
  const size_t colon = value.rfind(':');
  return colon == std::string_view::npos ? value : value.substr(0, colon);
}

bool isIPAddress(std::string_view host) {
  // inet_pton needs a NUL-terminated string, hence the copy. The buffer only has to hold the
  // larger, 16-byte IPv6 form.
  const std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool HostPolicy::Allows(std::string_view host_header) const {
  const std::string_view host = hostPart(TrimSpace(host_header));
  if (host.empty()) return false;
  if (EqualsIgnoreCase(host, "localhost") || isIPAddress(host)) return true;
  // All matches ignore case. An empty configured address or host name is skipped rather than
  // compared.
  if (!configured_address.empty() && EqualsIgnoreCase(host, configured_address)) return true;
  return !host_name.empty() && EqualsIgnoreCase(host, host_name);
}

bool IsCrossSiteRequest(const Request& request) {
  if (request.HasHeader("Sec-Fetch-Site")) {
    const std::string site = std::string(TrimSpace(request.Header("Sec-Fetch-Site")));
    // "none": the user typed the address or used a bookmark.
    return !(EqualsIgnoreCase(site, "same-origin") || EqualsIgnoreCase(site, "none"));
  }
  if (request.HasHeader("Origin")) {
    const std::string_view origin = TrimSpace(request.Header("Origin"));
    const std::string own = "http://" + std::string(TrimSpace(request.Header("Host")));
    return !EqualsIgnoreCase(origin, own);
  }
  return false;
}

void Dispatch(const RouteTable& routes, const HostPolicy& hosts, const Request& request,
              Response& response) {
  if (!hosts.Allows(request.Header("Host"))) {
    PlainError(response, 403, "Forbidden");
    return;
  }
  const std::string clean = CleanRequestPath(request.path);
  auto withQuery = [&](std::string path) {
    return request.raw_query.empty() ? path : path + "?" + request.raw_query;
  };
  // Any path that cleaning would change is redirected before routing, so Find and the handlers
  // only see clean paths.
  if (clean != request.path) {
    Redirect(response, 301, withQuery(clean));
    return;
  }
  const RouteTable::Match match = routes.Find(request.path);
  if (!match.redirect.empty()) {
    Redirect(response, 301, withQuery(match.redirect));
    return;
  }
  if (!match.route) {
    PlainError(response, 404, "404 page not found");
    return;
  }
  const Route& route = *match.route;
  if (!route.methods.empty() && std::find(route.methods.begin(), route.methods.end(),
                                          request.method) == route.methods.end()) {
    response.status = 405;  // empty body, no content type
    return;
  }
  if (!route.handler) {
    PlainError(response, 404, "404 page not found");
    return;
  }
  // The cross-site check comes last and only for requests the route marks as changing state, so
  // plain page views reached from links on other sites still work.
  if (route.changes_state && route.changes_state(request) && IsCrossSiteRequest(request)) {
    PlainError(response, 403, "Forbidden");
    return;
  }
  route.handler(request, response);
}

}  // namespace qmx::web
