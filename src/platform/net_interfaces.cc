/*
 * Lists the interfaces under /sys/class/net, marks those with a device link as physical, and takes
 * each one's permanent address from the driver, falling back to the sysfs address file. One
 * datagram socket serves every ethtool request and is closed after the scan.
 * SelectPhysicalAdapters then drops interfaces that are not physical and those without a nonzero
 * address.
 */
#include "platform/net_interfaces.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qmx::platform {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allZero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// ETHTOOL_GPERMADDR asks the driver for the address burnt into the adapter. It needs no
// privilege; drivers without one (most virtual ones) answer with an error or zeros.
std::vector<std::uint8_t> permanentAddress(int sock, const std::string& name) {
  // A name of IFNAMSIZ bytes or more would not fit ifr_name along with its null. Such a name, or a
  // socket that failed to open, gives no address.
  if (sock < 0 || name.size() >= IFNAMSIZ) return {};
  constexpr std::size_t kMaxAddress = 32;
  // The request is the ethtool header followed by kMaxAddress bytes of room. The driver fills that
  // room in place, and size goes in as the room and comes back as the address length.
  alignas(ethtool_perm_addr) unsigned char request[sizeof(ethtool_perm_addr) + kMaxAddress] = {};
  auto* perm = reinterpret_cast<ethtool_perm_addr*>(request);
  perm->cmd = ETHTOOL_GPERMADDR;
  perm->size = kMaxAddress;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(request);
  // A returned length larger than the room is rejected rather than read past the buffer.
  if (::ioctl(sock, SIOCETHTOOL, &ifr) != 0 || perm->size > kMaxAddress) return {};
  const unsigned char* data = request + sizeof(ethtool_perm_addr);
  std::vector<std::uint8_t> address(data, data + perm->size);
  // An all-zero permanent address counts as none, so the caller falls back to the current address.
  return allZero(address) ? std::vector<std::uint8_t>() : address;
}

// Reads only the first line; a missing file gives "".
std::string readLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<std::uint8_t> ParseHardwareAddress(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::vector<std::uint8_t> bytes;
  // Takes three characters per byte: two hex digits, then ':' unless the text ends there. "3c:52"
  // gives {0x3c, 0x52}. "3c:5" fails on the lone digit, "3c:" fails on the trailing colon, and ""
  // gives no bytes.
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (i + 2 > text.size()) return {};
    int high = hexDigit(text[i]);
    int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return {};
    if (i + 2 < text.size() && text[i + 2] != ':') return {};
    if (i + 2 == text.size() - 1) return {};  // a trailing ':'
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::vector<NetInterface> SelectPhysicalAdapters(std::vector<NetInterface> interfaces) {
  std::erase_if(interfaces, [](const NetInterface& i) {
    return !i.physical || i.hardware_address.empty() || allZero(i.hardware_address);
  });
  return interfaces;
}

Result<std::vector<NetInterface>> NetInterfaces() {
  const std::filesystem::path root = "/sys/class/net";
  std::error_code ec;
  std::filesystem::directory_iterator entries(root, ec);
  if (ec) return Fail("unable to list " + root.string() + ": " + ec.message());

  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<NetInterface> interfaces;
  for (const auto& entry : entries) {
    NetInterface item;
    item.name = entry.path().filename().string();
    // An error while checking for the device link counts as not physical.
    item.physical = std::filesystem::exists(entry.path() / "device", ec);
    item.hardware_address = permanentAddress(sock, item.name);
    if (item.hardware_address.empty()) {
      item.hardware_address = ParseHardwareAddress(readLine(entry.path() / "address"));
    }
    interfaces.push_back(std::move(item));
  }
  // If the socket never opened, every address came from sysfs.
  if (sock >= 0) ::close(sock);
  return interfaces;
}

Result<std::vector<NetInterface>> PhysicalAdapters() {
  auto interfaces = NetInterfaces();
  if (!interfaces) return interfaces;
  return SelectPhysicalAdapters(std::move(*interfaces));
}

}  // namespace qmx::platform
