/*
 * Runs the application's testconnection command against real local peers and checks its exit
 * status and log output. One test probes single addresses: a live sshd, a refused port, an
 * unresolvable name and a listener that never talks. Another reaches a TLS proxy and its plain
 * HTTP backend, a third checks option errors, and the last tests a server table written to
 * servers.json and grouped by type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "integration/run_qmx.h"
#include "integration/support/peers.h"
#include "integration/support/process.h"

namespace qmx {
namespace {

using testing::AppFolder;

TEST(TestConnection, ProbesOneServer) {
  testing::SshServer ssh;
  testing::SilentServer silent;
  // This port was free a moment ago and is never bound here, so connecting to it is expected to be
  // refused.
  const int refused = testing::FreePort();
  AppFolder app;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the log line after the date
  };
  const std::string port = std::to_string(ssh.Port());
  // Each case gives arguments, the expected exit status and the exact text after the date. An
  // accepted connection that sends nothing is a warning with status 0, while a refusal or an
  // unknown name fails with status 1.
  const Case cases[] = {
      {{"-address", "127.0.0.1", "-port", port}, 0,
       "\tInfo\t[0] {127.0.0.1:" + port + "} {resolved 127.0.0.1:" + port +
           "} connection estabilished sucessfully, server sent: {SSH-2.0-OpenSSH_9.2p1}\n"},
      {{"-address", "127.0.0.1", "-port", std::to_string(refused)}, 1,
       "\tError\t[0] {127.0.0.1:" + std::to_string(refused) + "} {resolved 127.0.0.1:" +
           std::to_string(refused) + "} connection failed\n"},
      {{"-address", "no-such-host.invalid", "-port", "22"}, 1,
       "\tError\t[0] {no-such-host.invalid:22} {resolved } connection failed\n"},
      {{"-address", "127.0.0.1", "-port", std::to_string(silent.Port())}, 0,
       "\tWarning\t[0] {127.0.0.1:" + std::to_string(silent.Port()) + "} {resolved 127.0.0.1:" +
           std::to_string(silent.Port()) + "} connection estabilished sucessfully, no data was sent by server\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"testconnection"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = app.Run(args);
    EXPECT_EQ(run.status, c.status) << run.out;
    // Guards the substr below, which would throw past the end; the first 19 characters hold the
    // date.
    ASSERT_EQ(run.out.size() > 19, true) << run.out;
    EXPECT_EQ(run.out.substr(19), c.line);
  }
}

TEST(TestConnection, ProbesTlsAndHttp) {
  testing::TlsProxy tls;
  AppFolder app;
  // SSL_CERT_FILE is handed only to the first run, so only that run trusts the test authority.
  const std::string env = "SSL_CERT_FILE=" + tls.CaFile().string();
  const std::string port = std::to_string(tls.Port());
  // The proxy answers a plain GET with an error page: its status line is what counts.
  auto https = app.Run({"testconnection", "-address", "localhost", "-port", port, "-tls", "-path", "x"},
                       {}, {env});
  EXPECT_EQ(https.status, 0) << https.out << https.err;
  EXPECT_NE(https.out.find("connection estabilished sucessfully, server sent: {HTTP/1."), std::string::npos)
      << https.out;
  // Without the variable, verification fails and the log shows an empty resolved field.
  auto untrusted = app.Run({"testconnection", "-address", "localhost", "-port", port, "-tls"});
  EXPECT_EQ(untrusted.status, 1) << "the test CA is not among the system's roots";
  EXPECT_NE(untrusted.out.find("{resolved } connection failed"), std::string::npos) << untrusted.out;

  // The backend is tinyproxy without TLS, reached directly, so the same probe must also work over
  // plain HTTP.
  const std::string plain_port = std::to_string(tls.Backend().Port());
  auto http = app.Run({"testconnection", "-address", "127.0.0.1", "-port", plain_port, "-path", "/"});
  EXPECT_EQ(http.status, 0) << http.out;
  EXPECT_NE(http.out.find("server sent: {HTTP/1."), std::string::npos) << http.out;
}

TEST(TestConnection, OptionChecks) {
  AppFolder app;
  // Each missing or out-of-range option must end with status 1 and exactly this one line on
  // stdout; 70000 and -1 both lie outside the port range.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-address", "x"}, "Port not provided\n"},
      {{"-address", "x", "-port", "70000"}, "Port {70000} is invalid\n"},
      {{"-address", "x", "-port", "-1"}, "Port {-1} is invalid\n"},
      {{"-port", "22"}, "Address not provided\n"},
  };
  for (const auto& [args, out] : cases) {
    std::vector<std::string> all = {"testconnection"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = app.Run(all);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, out);
  }
}

TEST(TestConnection, TestsTheServerTableInThreeGroups) {
  testing::SshServer ssh;
  const int refused = testing::FreePort();
  AppFolder app;
  auto row = [](const char* env, const char* type, int port) {
    return nlohmann::json{{"environment", env}, {"type", type}, {"address", "127.0.0.1"},
                          {"port", port}, {"protocol", "SSH"}};
  };
  nlohmann::json table = nlohmann::json::array({
      row("On-premises", "Production", ssh.Port()),
      row("Cloud", "Production", refused),
      row("On-premises", "Homologation", ssh.Port()),
      row("Cloud", "Development", ssh.Port()),
  });
  app.Write("servers.json", table.dump());
  auto run = app.Run({"testconnection"});
  EXPECT_EQ(run.status, 1) << "one server failed";
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  // substr(20) drops the date and the tab after it, so each line starts with its level.
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
  // Three group headers plus four result lines: Production holds two rows, and Homologation and
  // Development one each.
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_EQ(lines[0], "Info\tTesting connections to Marbel Production servers...");
  // rfind(x, 0) == 0 tests that the line starts with x. The refused Cloud row is listed second in
  // the table yet must be printed first.
  EXPECT_EQ(lines[1].rfind("Error\t[0] {127.0.0.1:" + std::to_string(refused) + "}", 0), 0u)
      << "the Cloud rows come first";
  EXPECT_EQ(lines[2].rfind("Info\t[1] {127.0.0.1:" + std::to_string(ssh.Port()) + "}", 0), 0u);
  EXPECT_EQ(lines[3], "Info\tTesting connections to Marbel Homologation servers...");
  EXPECT_EQ(lines[4].rfind("Info\t[0] ", 0), 0u) << "numbering restarts for each group";
  EXPECT_EQ(lines[5], "Info\tTesting connections to Marbel Development servers...");

  // Unparseable JSON must stop the command with status 1 and a message at the start of the output.
  app.Write("servers.json", "{not json");
  auto bad = app.Run({"testconnection"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.rfind("unable to read server table {", 0), 0u) << bad.out;
}

}  // namespace
}  // namespace qmx
