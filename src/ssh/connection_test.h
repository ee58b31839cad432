// The connection test: can this machine reach the bank's servers, and what do they say first?
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/servers.h"

namespace qmx {

inline constexpr std::chrono::seconds kProbeConnectLimit{10};
inline constexpr std::chrono::seconds kProbeReadLimit{5};
inline constexpr std::size_t kProbeReceivedLimit = 21;

struct ProbeOptions {
  std::chrono::milliseconds connect_limit = kProbeConnectLimit;
  std::chrono::milliseconds read_limit = kProbeReadLimit;
};

// The first line of what a server sent: up to the first carriage return or line feed, at most
// 21 bytes.
std::string FirstLine(std::string_view data);

// Probes each server in order and fills its results.
void TestConnection(std::vector<Server>& servers, const ProbeOptions& options = {});

// One log line per server, numbered from 0.
void printTestConnectionResults(const std::vector<Server>& servers);

}  // namespace qmx
