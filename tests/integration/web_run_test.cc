// A run of qmx without arguments: the web manager in the foreground until log-off.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "integration/http_client.h"
#include "integration/run_qmx.h"

namespace qmx {
namespace {

using testing::AppFolder;
using testing::Fetch;
using testing::RunResult;

// Waits, with a bound, until the port accepts connections: the manager logs where it listens
// before it binds.
bool waitForListener(const std::string& ip, int port, std::future<RunResult>& run) {
  // Probes for at most 30 seconds; the pause doubles through 5, 10, 20, 40, 80 and 160 ms, then
  // stays at 200 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::CanConnect(ip, port)) return true;
    // The wait is also the sleep; if the program has already exited, for instance on a failed
    // bind, the port will never open, so give up at once.
    if (run.wait_for(pause) == std::future_status::ready) return false;
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return false;
}

// Members are built in declaration order, so port holds a free port before the constructor writes
// it into config.json and starts the program on its own thread.
struct ManagerRun {
  AppFolder app;
  int port = testing::FreePort();
  std::future<RunResult> run;

  explicit ManagerRun(const std::string& address = "") {
    std::string config = "{\"http_config_port\": " + std::to_string(port);
    // Without an address the key is left out, so the program's default address is what gets
    // tested.
    if (!address.empty()) config += ", \"http_config_address\": \"" + address + "\"";
    app.Write("config.json", config + "}");
    run = std::async(std::launch::async, [this] { return app.Run({}); });
  }
  // A std::async future blocks in its destructor until the task ends, so this log-off keeps a
  // failed test from hanging; after Finish has called get the future is invalid and nothing is
  // sent.
  ~ManagerRun() {
    // A test that failed half-way still ends the program.
    if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      Fetch(port, "GET", "/logoff");
  }
  RunResult Finish() {
    EXPECT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return run.get();
  }
};

TEST(WebRun, ServesOnLoopbackUntilLogoff) {
  ManagerRun manager;
  ASSERT_TRUE(waitForListener("127.0.0.1", manager.port, manager.run));
  EXPECT_EQ(Fetch(manager.port, "GET", "/help").status, 200);
  EXPECT_EQ(Fetch(manager.port, "GET", "/about").status, 200);
  EXPECT_FALSE(testing::CanConnect("127.0.0.2", manager.port)) << "nothing beyond loopback";
  EXPECT_EQ(Fetch(manager.port, "GET", "/logoff").status, 200);

  RunResult result = manager.Finish();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string port = std::to_string(manager.port);
  EXPECT_NE(result.out.find("\tInfo\tStarting HTTP manager on address: localhost port: " + port +
                            "...\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\tInfo\tOpen your browser at http://localhost:" + port + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(testing::CanConnect("127.0.0.1", manager.port));
}

TEST(WebRun, EveryInterfaceWhenTheUserAsksForIt) {
  ManagerRun manager("0.0.0.0");
  ASSERT_TRUE(waitForListener("127.0.0.2", manager.port, manager.run));
  EXPECT_EQ(Fetch(manager.port, "GET", "/help", {}, "", "127.0.0.2").status, 200);
  EXPECT_EQ(Fetch(manager.port, "GET", "/logoff").status, 200);
  RunResult result = manager.Finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Starting HTTP manager on address: 0.0.0.0 port: "), std::string::npos);
  // The browser hint still says localhost although the log names 0.0.0.0.
  EXPECT_NE(
      result.out.find("Open your browser at http://localhost:" + std::to_string(manager.port)),
      std::string::npos)
      << result.out;
}

TEST(WebRun, APortInUseEndsTheRunWithAnError) {
  ManagerRun holder;
  ASSERT_TRUE(waitForListener("127.0.0.1", holder.port, holder.run));

  AppFolder app;
  app.Write("config.json", "{\"http_config_port\": " + std::to_string(holder.port) + "}");
  // Runs synchronously on this thread; the holder's destructor logs off the first program
  // afterwards.
  RunResult result = app.Run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("Open your browser at http://localhost:" + std::to_string(holder.port)),
            std::string::npos)
      << "written before the port is bound";
  EXPECT_NE(result.out.find("\tError\tUnable to start HTTP manager. Error:listen tcp "),
            std::string::npos)
      << result.out;
  // The error text ends with a space before the newline.
  EXPECT_NE(result.out.find(": bind: Address already in use \n"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace qmx
