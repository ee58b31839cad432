// The web manager over real sockets: a server in this process on a free loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "cli/startup.h"
#include "core/config.h"
#include "core/paths.h"
#include "integration/http_client.h"
#include "web/server.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::HttpConnection;
using testing::HttpReply;

// A web manager serving in a task of the test; stopped and joined when the test ends.
class ServerFixture {
 public:
  // Port 0 lets the kernel pick a free port, and Listen completes before Serve starts on its own
  // task, so Port() is usable once the constructor returns and no wait for the listener is needed.
  explicit ServerFixture(const std::string& address = "127.0.0.1",
                         const std::string& language = "pt-BR") {
    runtime_.config = DefaultConfig();
    cli::CompleteConfig(*runtime_.config);
    runtime_.config->SetLanguage(language);
    server_ = std::make_unique<web::HTTPServer>(runtime_);
    auto listened = server_->Listen(address, 0);
    EXPECT_TRUE(listened) << listened.error().message;
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Stop, then wait for Serve to return, and only then destroy the server; freeing it first would
  // leave the serving task using a destroyed object.
  ~ServerFixture() {
    server_->Stop();
    serving_.wait();
    server_.reset();
  }

  int Port() const { return server_->Port(); }
  Config& config() { return *runtime_.config; }
  web::HTTPServer& server() { return *server_; }
  // Whether Serve has returned, waiting a bounded time for it.
  bool Stopped() {
    // The 20-second bound makes a server that never stops fail the test rather than hang it.
    return serving_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  HttpReply Get(const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(Port(), "GET", target, std::move(headers));
  }

 private:
  Runtime runtime_;
  std::unique_ptr<web::HTTPServer> server_;
  std::future<Status> serving_;
};

std::string titleOf(const std::string& html) {
  std::smatch m;
  // Returns the text of the first title element, or an empty string when the page has none.
  if (std::regex_search(html, m, std::regex("<title>([^<]*)</title>"))) return m[1];
  return "";
}

// Each row is one request on a fresh connection; the rows pin that refused methods get 405 with no
// type and an empty body, folder paths get 403, a POST to a static file is served like a GET, and
// unknown names get the plain-text 404.
TEST(WebServer, RoutesMethodsAndStatuses) {
  ServerFixture server;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // "" when none must be sent
    const char* body;          // a part the body holds; nullptr for an empty body
  } cases[] = {
      {"GET", "/help", 200, "text/html; charset=utf-8", "<title>Ajuda</title>"},
      {"GET", "/about", 200, "text/html; charset=utf-8", "<title>Sobre</title>"},
      {"POST", "/help", 405, "", nullptr},
      {"POST", "/about", 405, "", nullptr},
      {"PUT", "/", 405, "", nullptr},
      {"GET", "/css/", 403, "text/plain; charset=utf-8", "Forbidden"},
      {"GET", "/js/", 403, "text/plain; charset=utf-8", "Forbidden"},
      {"GET", "/img/sub/", 403, "text/plain; charset=utf-8", "Forbidden"},
      {"GET", "/css/bootstrap.min.css", 200, "text/css; charset=utf-8", "Bootstrap v4.3.1"},
      {"POST", "/css/style.css", 200, "text/css; charset=utf-8", ".sidebar"},
      {"GET", "/js/popper.min.js", 200, "text/javascript; charset=utf-8", "Popper"},
      {"GET", "/img/logo.svg", 200, "image/svg+xml", "<svg"},
      {"GET", "/css/nothing.css", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"GET", "/favicon.ico", 200, "image/png", "PNG"},
      // Pages that this build does not serve yet.
      {"GET", "/", 404, "text/plain; charset=utf-8", "404"},
      {"GET", "/index", 404, "text/plain; charset=utf-8", "404"},
      {"GET", "/transfers", 404, "text/plain; charset=utf-8", "404"},
      {"GET", "/config", 404, "text/plain; charset=utf-8", "404"},
      {"GET", "/nowhere", 404, "text/plain; charset=utf-8", "404"},
  };
  for (const auto& c : cases) {
    // Labels any failure in this iteration with its method and target.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply reply = Fetch(server.Port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Content-Type"), c.content_type);
    if (c.body) {
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body.substr(0, 200);
    } else {
      EXPECT_EQ(reply.body, "");
      // An empty body must still be announced with an explicit zero length.
      EXPECT_EQ(reply.Header("Content-Length"), "0");
    }
  }
}

TEST(WebServer, FolderPathsWithoutTheirSlashRedirect) {
  ServerFixture server;
  for (const char* folder : {"/css", "/js", "/img"}) {
    HttpReply reply = server.Get(folder);
    // A folder name without its trailing slash is redirected permanently to the slashed form.
    EXPECT_EQ(reply.status, 301) << folder;
    EXPECT_EQ(reply.Header("Location"), std::string(folder) + "/") << folder;
  }
  // Dot segments are resolved by a redirect to the cleaned path, not by serving the file under the
  // raw one.
  HttpReply reply = server.Get("/js/../css/./style.css");
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(reply.Header("Location"), "/css/style.css");
}

TEST(WebServer, PagesInEnglish) {
  ServerFixture server("127.0.0.1", "en-US");
  HttpReply help = server.Get("/help");
  EXPECT_EQ(titleOf(help.body), "Help");
  EXPECT_NE(help.body.find("qmx autoconfig -user user -pwd password"), std::string::npos);
  EXPECT_NE(help.body.find(">Mailboxes</a>"), std::string::npos) << "the side bar";
  EXPECT_EQ(titleOf(server.Get("/about").body), "About");
}

TEST(WebServer, ByteRangesHeadAndConditionalRequests) {
  ServerFixture server;
  // The served file is compared with its copy under node_modules in the source tree.
  const std::string file =
      ReadFileText(fs::path(QMX_SOURCE_DIR) / "node_modules/jquery/dist/jquery.min.js");
  ASSERT_GT(file.size(), 1000u);

  // Ranges are inclusive: 100 to 199 is 100 bytes, hence substr(100, 100), and the 206 answer
  // names the whole size after the slash.
  HttpReply part = server.Get("/js/jquery.min.js", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 100-199/" + std::to_string(file.size()));
  EXPECT_EQ(part.body, file.substr(100, 100));

  // A suffix range asks for the last 10 bytes.
  HttpReply tail = server.Get("/js/jquery.min.js", {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.body, file.substr(file.size() - 10));

  HttpReply beyond = server.Get("/js/jquery.min.js", {{"Range", "bytes=999999999-"}});
  // A start past the end cannot be met: 416, with a Content-Range that carries only the size.
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(file.size()));

  HttpReply head = Fetch(server.Port(), "HEAD", "/js/jquery.min.js");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the full length but sends no body.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(file.size()));
  EXPECT_EQ(head.body, "");

  HttpReply whole = server.Get("/js/jquery.min.js");
  const std::string etag = whole.Header("ETag");
  ASSERT_FALSE(etag.empty());
  // Sending back the ETag of the full answer yields 304 with no body.
  HttpReply again = server.Get("/js/jquery.min.js", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

// Every library file served is the npm package's own file, byte for byte, and the packages are
// the pinned versions.
TEST(WebServer, LibraryFilesAreThePackagesOwn) {
  const fs::path source(QMX_SOURCE_DIR);
  const std::pair<const char*, const char*> pins[] = {{"bootstrap", "4.3.1"},
                                                      {"jquery", "3.4.1"},
                                                      {"popper.js", "1.14.7"},
                                                      {"bs-custom-file-input", "1.3.2"}};
  for (const auto& [package, version] : pins) {
    // The version must appear in the exact form "version": "x.y.z", with one space after the
    // colon.
    const std::string manifest = ReadFileText(source / "node_modules" / package / "package.json");
    EXPECT_NE(manifest.find("\"version\": \"" + std::string(version) + "\""), std::string::npos)
        << package;
  }

  ServerFixture server;
  // The list is read as whitespace-separated tokens: a token starting with root/ is a served name
  // and the next token is the file it comes from; any other token is skipped on its own.
  std::istringstream list(ReadFileText(source / "cmake" / "web_files.cmake"));
  std::string name, origin;
  int checked = 0;
  while (list >> name) {
    if (!name.starts_with("root/") || !(list >> origin)) continue;
    // A root/ name whose origin is not an npm package has already had its origin consumed and is
    // passed over.
    if (!origin.starts_with("node_modules/")) continue;
    const std::string target = name.substr(4);  // "root/js/x" is served as "/js/x"
    HttpReply reply = server.Get(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_TRUE(reply.body == ReadFileText(source / origin)) << target << " differs from " << origin;
    ++checked;
  }
  // A lower bound, so a list whose layout stopped matching cannot pass by checking nothing.
  EXPECT_GE(checked, 23) << "the library files of the page set were not all found";
}

TEST(WebServer, HostsThatDoNotNameThisMachineAreRefused) {
  ServerFixture server;
  const std::string port = std::to_string(server.Port());
  // The Host header must name this machine: a foreign name, with or without a port, gets 403 for
  // pages and static files alike, while localhost and the IPv6 loopback pass.
  EXPECT_EQ(server.Get("/help", {{"Host", "attacker.example:" + port}}).status, 403);
  EXPECT_EQ(server.Get("/css/style.css", {{"Host", "attacker.example"}}).status, 403);
  EXPECT_EQ(server.Get("/help", {{"Host", "localhost:" + port}}).status, 200);
  EXPECT_EQ(server.Get("/help", {{"Host", "[::1]:" + port}}).status, 200);
}

TEST(WebServer, ValuesFromTheConfigurationNeverBecomeMarkup) {
  ServerFixture server("127.0.0.1", "en-US");
  const std::string app = "/opt/qmx";
  // With the application folder set, $Path in the configured folders resolves under /opt/qmx, as
  // the out and Logs checks expect.
  SetApplicationFolder(app);
  Config& config = server.config();
  config.LogsFolder = "$Path/Logs";
  auto make = [](std::string name, std::string address) {
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->Name = std::move(name);
    mailbox->Address = std::move(address);
    mailbox->Port = 22;
    mailbox->User = "joão";
    return mailbox;
  };
  // Its name and folders hold markup characters, which the page must show escaped and never as
  // tags.
  auto tricky = make("<script>alert(1)</script>&co", "sftp.example");
  SenderFolder out;
  out.Local = "$Path/out/<b>";
  out.Remote = "/REMESSA&x";
  tricky->SendFolders.push_back(out);
  ASSERT_TRUE(config.AddMailbox(tricky));
  ASSERT_TRUE(config.AddMailbox(make("Zeta", "z.example")));
  ASSERT_TRUE(config.AddMailbox(make("Alpha", "a.example")));

  const std::string page = server.Get("/about").body;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;co"), std::string::npos);
  EXPECT_NE(page.find("/opt/qmx/out/&lt;b&gt;"), std::string::npos) << "$Path resolved";
  EXPECT_NE(page.find("/REMESSA&amp;x"), std::string::npos);
  EXPECT_NE(page.find("/opt/qmx/Logs"), std::string::npos);
  // The braces around address, port and user come out as numeric character references.
  EXPECT_NE(page.find("&#123;a.example:22@joão&#125;"), std::string::npos);
  // Ascending order of name: "<script>" sorts before "Alpha" before "Zeta".
  const size_t script = page.find("&lt;script&gt;");
  const size_t alpha = page.find("Alpha");
  const size_t zeta = page.find("Zeta");
  // In ASCII '<' is 0x3C and 'A' is 0x41, so the escaped name comes first.
  EXPECT_LT(script, alpha);
  EXPECT_LT(alpha, zeta);
}

TEST(WebServer, LogoffAnswersTheEmptyMailboxesPageAndStops) {
  ServerFixture server("127.0.0.1", "en-US");
  const int port = server.Port();
  HttpReply reply = server.Get("/logoff");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(titleOf(reply.body), "Caixas Postais") << "the same title in either language";
  // After answering, Serve returns by itself and the port is closed.
  ASSERT_TRUE(server.Stopped());
  EXPECT_FALSE(testing::CanConnect("127.0.0.1", port));
}

TEST(WebServer, LogoffFromAnotherSiteIsRefused) {
  ServerFixture server;
  // A log-off marked as coming from another site, by fetch metadata or by a foreign Origin, is
  // refused and does not stop the server.
  EXPECT_EQ(server.Get("/logoff", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(server.Get("/logoff", {{"Origin", "http://attacker.example"}}).status, 403);
  EXPECT_EQ(server.Get("/help").status, 200) << "still serving";
}

TEST(WebServer, RequestsAreServedConcurrently) {
  ServerFixture server;
  // A request whose header never ends holds its connection's task, and no other.
  HttpConnection slow("127.0.0.1", server.Port());
  ASSERT_TRUE(slow.Connected());
  // The header lacks its closing blank line, so this connection's task keeps waiting; a request on
  // another connection must still be answered.
  slow.SendRaw("GET /help HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_EQ(server.Get("/help").status, 200);

  // Several requests on one connection.
  HttpConnection keep("127.0.0.1", server.Port());
  EXPECT_EQ(keep.Request("GET", "/help").status, 200);
  EXPECT_EQ(keep.Request("GET", "/about").status, 200);
}

TEST(WebServer, StopEndsIdleConnectionsAndTheListener) {
  ServerFixture server;
  HttpConnection idle("127.0.0.1", server.Port());
  ASSERT_EQ(idle.Request("GET", "/help").status, 200);
  // Stop ends the idle kept-alive connection as well as the listener, and Serve returns.
  server.server().Stop();
  ASSERT_TRUE(server.Stopped());
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST(WebServer, ListensOnEveryInterfaceOnlyWhenAsked) {
  {
    ServerFixture loopback("127.0.0.1");
    EXPECT_TRUE(testing::CanConnect("127.0.0.1", loopback.Port()));
    // 127.0.0.2 reaches this machine too, but not a socket bound to 127.0.0.1 alone.
    EXPECT_FALSE(testing::CanConnect("127.0.0.2", loopback.Port()));
  }
  // The loopback fixture is scoped so it stops before this wildcard one starts.
  ServerFixture every("0.0.0.0");
  EXPECT_EQ(Fetch(every.Port(), "GET", "/help", {}, "", "127.0.0.2").status, 200);
}

TEST(WebServer, ABusyPortFailsToListen) {
  ServerFixture first;
  Runtime runtime;
  runtime.config = DefaultConfig();
  web::HTTPServer second(runtime);
  auto listened = second.Listen("127.0.0.1", first.Port());
  // A fatal assertion, so error() below is read only when Listen failed.
  ASSERT_FALSE(listened);
  EXPECT_NE(listened.error().message.find("bind"), std::string::npos) << listened.error().message;
}

}  // namespace
}  // namespace qmx
