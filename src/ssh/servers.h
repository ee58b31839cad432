// The bank's servers: the endpoints that the connection test probes and that automatic
// configuration points new mailboxes at. Built-in values, replaced as a whole by the file
// "servers.json" in the application folder when it exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qmx {

struct Server {
  std::string Environment;  // "On-premises" or "Cloud"
  std::string Type;         // "Production", "Homologation" or "Development"
  std::string Address;
  std::vector<std::string> IPs;
  int Port = 0;
  std::string Path;      // page to request over HTTPS
  std::string Protocol;  // "SSH" (or empty), "TLS", "HTTPS" or "HTTP"
  // Results of a probe.
  bool Connectable = false;
  std::string Received;
  std::string Resolved;
};

// The built-in table.
std::vector<Server> DefaultServers();
// Reads a table from JSON text: an array of objects with the keys environment, type, address,
// ips, port, path and protocol.
Result<std::vector<Server>> ParseServers(std::string_view json);
// The table in use: "$Path/servers.json" when that file exists, else the built-in one. Read
// once per process.
const Result<std::vector<Server>>& ServerTable();

std::vector<Server> GetServers(std::string_view environment, std::string_view type);
std::optional<Server> GetServer(std::string_view environment, std::string_view type,
                                std::string_view protocol);
bool IsKnowServerAddress(std::string_view address);

}  // namespace qmx
