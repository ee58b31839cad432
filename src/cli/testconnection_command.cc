/*
 * Implements testconnection. With neither an address nor a port given, it tests every catalogued
 * server, stage by stage, cloud and on-premises together. Otherwise it tests the single server the
 * flags describe.
 */
#include "cli/testconnection_command.h"

#include "core/flags.h"
#include "core/logger.h"
#include "ssh/connection_test.h"

namespace qmx::cli {

void processTestConnection(Runtime&, std::span<const std::string> args) {
  FlagSet flags("testconnection");
  auto* address = flags.String("address", "", "server DNS or IP address");
  auto* port = flags.Int("port", 0, "server port");
  auto* tls = flags.Bool("tls", false, "use TLS for connection");
  auto* path = flags.String("path", "", "path to access on http connection");
  flags.Parse(args);

  // A port given without an address takes the single-server path and fails there as "Address not
  // provided".
  if (address->empty() && *port == 0) {
    // A server table that fails to load is reported before any test runs.
    if (const auto& table = ServerTable(); !table) Log().Fatal(table.error().message);
    for (const char* stage : {"Production", "Homologation", "Development"}) {
      Log().LogInfof("Testing connections to Marbel %s servers...", stage);
      auto group = GetServers("Cloud", stage);
      for (auto& s : GetServers("On-premises", stage)) group.push_back(s);
      TestConnection(group);
      printTestConnectionResults(group);
    }
    return;
  }
  if (address->empty()) Log().Fatal("Address not provided");
  if (*port == 0) Log().Fatal("Port not provided");
  if (*port < 0 || *port > 65535) Log().Fatalf("Port {%d} is invalid", *port);
  Server s;
  s.Address = *address;
  s.Port = static_cast<int>(*port);
  s.Path = *path;
  // TLS with a path gives "HTTPS" and TLS without one gives "TLS". Without TLS, a path gives
  // "HTTP"; otherwise the protocol stays empty.
  s.Protocol = *tls ? (path->empty() ? "TLS" : "HTTPS") : (path->empty() ? "" : "HTTP");
  std::vector<Server> one = {s};
  TestConnection(one);
  printTestConnectionResults(one);
}

}  // namespace qmx::cli
