/*
 * Tests the router: RouteTable lookup by longest pattern, Dispatch with its redirects, method
 * checks and 404, the HostPolicy check on the Host header, and the cross-site test that guards
 * requests which change state. The fixture's handlers write their own name into the body, so each
 * case can read which route ran. makeRequest adds a Host of localhost:9010 when a case gives none,
 * so the host check passes unless a test sets another host.
 */
#include "web/routing.h"

#include <gtest/gtest.h>

namespace qmx::web {
namespace {

Request makeRequest(std::string method, std::string target, HeaderList headers = {},
                    std::string body = "") {
  if (std::none_of(headers.begin(), headers.end(),
                   [](const auto& h) { return EqualsIgnoreCase(h.first, "Host"); }))
    headers.emplace_back("Host", "localhost:9010");
  auto request =
      Request::Make(std::move(method), std::move(target), std::move(headers), std::move(body));
  EXPECT_TRUE(request.has_value());
  return *request;
}

// A table whose handlers answer with their own name.
struct TableFixture {
  RouteTable routes;
  HostPolicy hosts{"localhost", "myhost"};

  TableFixture() {
    auto named = [](std::string name) {
      return [name](const Request&, Response& response) { response.body = name; };
    };
    // A pattern ending in '/' covers everything under it. The two css routes list no methods, so
    // any method reaches them.
    routes.Add({"/css/", named("css"), {}, false, nullptr});
    routes.Add({"/css/deep/", named("deep"), {}, false, nullptr});
    // OpChangesState lists the ops that only show data, here search; any other op on "/", such as
    // delete, counts as a change.
    routes.Add({"/", named("index"), {"GET", "POST"}, true, OpChangesState({"search"})});
    routes.Add({"/help", named("help"), {"GET"}, true, OpChangesState()});
    // Logoff counts as a change on every request.
    routes.Add({"/logoff", named("logoff"), {}, true, [](const Request&) { return true; }});
    // This route has no handler: it takes part in the method check but answers 404.
    routes.Add({"/keys", nullptr, {"GET", "POST"}, true, OpChangesState()});
  }

  Response Run(const Request& request) const {
    Response response;
    Dispatch(routes, hosts, request, response);
    return response;
  }
};

TEST(Routing, TheLongestPatternWins) {
  TableFixture t;
  struct Case {
    const char* path;
    const char* handler;
  } cases[] = {
      {"/help", "help"},    {"/css/a.css", "css"}, {"/css/deep/x", "deep"},     {"/css/", "css"},
      {"/helpme", "index"}, {"/help/", "index"},   {"/anything/else", "index"}, {"/", "index"},
  };
  // Exact patterns match only themselves, so /helpme and /help/ fall through to "/"; /css/deep/x
  // takes the longer of the two folder patterns.
  for (const auto& c : cases) {
    auto match = t.routes.Find(c.path);
    ASSERT_NE(match.route, nullptr) << c.path;
    EXPECT_EQ(t.Run(makeRequest("GET", c.path)).body, c.handler) << c.path;
  }
}

TEST(Routing, AFolderWithoutItsSlashRedirects) {
  TableFixture t;
  // A folder pattern requested without its slash gets a 301 to the slashed path, and the query is
  // kept.
  auto response = t.Run(makeRequest("GET", "/css?v=1"));
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.Header("Location"), "/css/?v=1");
  response = t.Run(makeRequest("GET", "/css/deep"));
  EXPECT_EQ(response.Header("Location"), "/css/deep/");
}

TEST(Routing, UncleanPathsRedirectToTheirCleanForm) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//css//x", "/css/x"},
      {"/css/../js/a", "/js/a"},
      {"/a/./b/", "/a/b/"},
      {"/..", "/"},
      {"/css/", "/css/"},
  };
  // Cleaning adds a leading slash, merges doubled slashes, applies . and .., never climbs above
  // the root, and keeps a trailing slash.
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.path), c.clean) << c.path;

  TableFixture t;
  // %2E%2E decodes to .., so the decoded path is cleaned and the request is redirected, with the
  // query kept.
  auto response = t.Run(makeRequest("GET", "/css/%2E%2E/help?x=1"));
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.Header("Location"), "/help?x=1");
}

TEST(Routing, MethodsOutsideTheRouteGet405WithAnEmptyBody) {
  TableFixture t;
  // /keys shows that the method check runs before the 404 for a missing handler.
  for (const char* target : {"/help", "/", "/keys"}) {
    auto response = t.Run(makeRequest("PUT", target));
    EXPECT_EQ(response.status, 405) << target;
    EXPECT_EQ(response.body, "") << target;
    EXPECT_EQ(response.Header("Content-Type"), "") << target;
  }
  EXPECT_EQ(t.Run(makeRequest("DELETE", "/css/a.css")).body, "css") << "file routes take any";
}

TEST(Routing, APageNotServedYetAnswers404) {
  TableFixture t;
  auto response = t.Run(makeRequest("GET", "/keys"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 page not found\n");
}

TEST(Routing, HostMustNameThisMachine) {
  // Allowed are loopback names and addresses, a typed IPv4 address, and the two configured names,
  // compared without case and with the port removed. A name that only begins with an allowed name
  // or address is refused, as are an empty host and an unclosed bracket.
  HostPolicy hosts{"mft-agent.example", "myhost"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost:9010", true},
      {"LOCALHOST", true},
      {"127.0.0.1:9010", true},
      {"127.0.0.2", true},
      {"[::1]:9010", true},
      {"192.168.10.4:9010", true},  // an address the user typed (a server on every interface)
      {"mft-agent.example:9010", true},
      {"MyHost:9010", true},
      {"attacker.example:9010", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.nip.example", false},
      {"", false},
      {"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts.Allows(c.host), c.allowed) << c.host;

  TableFixture t;
  auto response = t.Run(makeRequest("GET", "/help", {{"Host", "attacker.example:9010"}}));
  // Dispatch refuses a disallowed host with 403 before any route runs.
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, "Forbidden\n");
}

TEST(Routing, CrossSiteRequests) {
  struct Case {
    HeaderList headers;
    bool cross_site;
  } cases[] = {
      {{}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Origin", "http://localhost:9010"}}, false},
      {{{"Origin", "http://attacker.example"}}, true},
      {{{"Origin", "null"}}, true},
      // Sec-Fetch-Site is the browser's own word and wins over Origin.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:9010"}}, true},
  };
  // same-site also counts as cross. Without Sec-Fetch-Site, an Origin equal to the Host is treated
  // as same, while "null" or a foreign origin is cross; a request with neither header is not
  // cross.
  for (const auto& c : cases) {
    auto request = makeRequest("GET", "/", c.headers);
    EXPECT_EQ(IsCrossSiteRequest(request), c.cross_site)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(Routing, ARequestThatChangesStateFromAnotherSiteIsRefused) {
  TableFixture t;
  const HeaderList foreign = {{"Sec-Fetch-Site", "cross-site"}};
  // A cross-site request that changes state gets 403: logoff always, and "/" whenever its op is
  // not search, whether the op comes from the query or from a form body.
  EXPECT_EQ(t.Run(makeRequest("GET", "/logoff", foreign)).status, 403);
  EXPECT_EQ(t.Run(makeRequest("GET", "/?op=delete", foreign)).status, 403);
  EXPECT_EQ(t.Run(makeRequest("POST", "/",
                              {{"Sec-Fetch-Site", "cross-site"},
                               {"Content-Type", "application/x-www-form-urlencoded"}},
                              "op=delete"))
                .status,
            403)
      << "an op in the body counts too";
  // Showing is allowed from anywhere; the same requests from this site go through.
  EXPECT_EQ(t.Run(makeRequest("GET", "/?op=search", foreign)).body, "index");
  EXPECT_EQ(t.Run(makeRequest("GET", "/help", foreign)).body, "help");
  EXPECT_EQ(t.Run(makeRequest("GET", "/?op=delete", {{"Sec-Fetch-Site", "same-origin"}})).body,
            "index");
  // With neither Sec-Fetch-Site nor Origin the request is not cross-site, so logoff runs.
  EXPECT_EQ(t.Run(makeRequest("GET", "/logoff")).body, "logoff");
}

}  // namespace
}  // namespace qmx::web
