/*
 * Builds the server table, either from the built-in rows or from the JSON file in the application
 * folder, and answers lookups against it. ServerTable() reads and parses the file once per process
 * and caches the Result, including a failed one. GetServers, GetServer and IsKnowServerAddress all
 * go through table(), which sees an unreadable or invalid file as an empty table. So lookups then
 * find nothing instead of failing.
 */
#include "ssh/servers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include <fmt/printf.h>

#include "core/paths.h"
#include "platform/path_rules.h"

namespace qmx {

// Ten rows. Each host appears twice, as SSH on port 22 and as HTTPS on port 443 with the page to
// request.
std::vector<Server> DefaultServers() {
  // Addresses of the documentation ranges stand for the endpoints' expected addresses.
  const std::vector<std::string> onprem_prod = {"198.51.100.10"};
  const std::vector<std::string> onprem_hml = {"198.51.100.20"};
  const std::vector<std::string> cloud_prod = {"203.0.113.10", "203.0.113.11", "203.0.113.12"};
  const std::vector<std::string> cloud_hml = {"203.0.113.20", "203.0.113.21", "203.0.113.22"};
  const std::vector<std::string> cloud_dev = {"203.0.113.30", "203.0.113.31", "203.0.113.32"};
  // Fills only the descriptive fields; the probe results keep their defaults: not connectable and
  // empty texts.
  auto row = [](const char* env, const char* type, const char* host,
                const std::vector<std::string>& ips, int port, const char* path,
                const char* protocol) {
    Server s;
    s.Environment = env;
    s.Type = type;
    s.Address = host;
    s.IPs = ips;
    s.Port = port;
    s.Path = path;
    s.Protocol = protocol;
    return s;
  };
  return {
      row("On-premises", "Production", "mft.bank.example", onprem_prod, 22, "", "SSH"),
      row("On-premises", "Production", "mft.bank.example", onprem_prod, 443, "mft/index.html", "HTTPS"),
      row("On-premises", "Homologation", "mft-hml.bank.example", onprem_hml, 22, "", "SSH"),
      row("On-premises", "Homologation", "mft-hml.bank.example", onprem_hml, 443, "mft/index.html", "HTTPS"),
      row("Cloud", "Production", "mft-cloud.bank.example", cloud_prod, 22, "", "SSH"),
      row("Cloud", "Production", "mft-cloud.bank.example", cloud_prod, 443, "index.html", "HTTPS"),
      row("Cloud", "Homologation", "mft-cloud-hml.bank.example", cloud_hml, 22, "", "SSH"),
      row("Cloud", "Homologation", "mft-cloud-hml.bank.example", cloud_hml, 443, "index.html", "HTTPS"),
      row("Cloud", "Development", "mft-cloud-dev.bank.example", cloud_dev, 22, "", "SSH"),
      row("Cloud", "Development", "mft-cloud-dev.bank.example", cloud_dev, 443, "index.html", "HTTPS"),
  };
}

// A missing key takes the default given to value(). So a row without a port gets 0 and is refused
// by the port check. An empty array yields an empty table rather than a failure, and duplicate
// rows are kept.
Result<std::vector<Server>> ParseServers(std::string_view text) {
  try {
    auto root = nlohmann::json::parse(text);
    if (!root.is_array()) return Fail("the server table must be a JSON array");
    std::vector<Server> out;
    // An item that is not an object, or a key holding the wrong JSON type, makes value() throw;
    // the catch below turns that into a failure of the whole table.
    for (const auto& item : root) {
      Server s;
      s.Environment = item.value("environment", "");
      s.Type = item.value("type", "");
      s.Address = item.value("address", "");
      s.IPs = item.value("ips", std::vector<std::string>{});
      s.Port = item.value("port", 0);
      s.Path = item.value("path", "");
      s.Protocol = item.value("protocol", "");
      if (s.Address.empty()) return Fail("a server of the table has no address");
      // Example: a port of 70000 fails with the row's address in braces.
      if (s.Port < 1 || s.Port > 65535) {
        return Fail(fmt::sprintf("server {%s} has the invalid port %d", s.Address, s.Port));
      }
      out.push_back(std::move(s));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(fmt::sprintf("invalid server table: %s", e.what()));
  }
}

const Result<std::vector<Server>>& ServerTable() {
  // A function-local static is initialised once, even with concurrent first callers, so the file
  // is read at most once per process and later edits need a restart.
  static const Result<std::vector<Server>> table = []() -> Result<std::vector<Server>> {
    const std::string path = path_rules::Join(ApplicationFolder(), "servers.json");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing file falls back to the built-in table. Any other open error is cached as a
      // failure.
      if (errno == ENOENT) return DefaultServers();
      return Fail(fmt::sprintf("unable to read server table {%s}. Error: %s", path, std::strerror(errno)));
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto parsed = ParseServers(text);
    if (!parsed) {
      return Fail(fmt::sprintf("unable to read server table {%s}. Error: %s", path, parsed.error().message));
    }
    // A file that parses replaces the built-in table as a whole; no rows are merged.
    return parsed;
  }();
  return table;
}

namespace {
// A failed table reads as empty, so GetServers returns no rows and GetServer returns nullopt.
const std::vector<Server>& table() {
  static const std::vector<Server> empty;
  const auto& t = ServerTable();
  return t ? *t : empty;
}
}  // namespace

std::vector<Server> GetServers(std::string_view environment, std::string_view type) {
  std::vector<Server> out;
  for (const auto& s : table())
    if (s.Environment == environment && s.Type == type) out.push_back(s);
  return out;
}

std::optional<Server> GetServer(std::string_view environment, std::string_view type,
                                std::string_view protocol) {
  // Returns the first row that matches, in table order.
  for (const auto& s : table())
    if (s.Environment == environment && s.Type == type && s.Protocol == protocol) return s;
  return std::nullopt;
}

bool IsKnowServerAddress(std::string_view address) {
  std::string lower(address);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& s : table())
    if (s.Address == lower) return true;
  return false;
}

}  // namespace qmx
