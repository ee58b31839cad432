// The machine's network adapters and their hardware addresses, as the machine key needs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qmx::platform {

struct NetInterface {
  std::string name;
  // Backed by a device (PCI, USB, SDIO, ...); false for loopback, bridges, veth pairs,
  // tun/tap, WireGuard and the other interfaces that software creates and removes.
  bool physical = false;
  std::vector<std::uint8_t> hardware_address;  // empty when the interface has none
};

// The physical interfaces with a hardware address that is not all zeros, in the given order.
std::vector<NetInterface> SelectPhysicalAdapters(std::vector<NetInterface> interfaces);

// Bytes of an address written as hexadecimal pairs separated by ':' ("3c:52:82:aa:bb:cc");
// empty when the text is not such an address.
std::vector<std::uint8_t> ParseHardwareAddress(std::string_view text);

// Every interface under /sys/class/net. An interface is physical when its entry has a
// `device` link. The address is the adapter's permanent one when the driver reports it, so
// that a randomised or cloned address (Wi-Fi scanning, bonding) does not count; otherwise
// the current `address`.
Result<std::vector<NetInterface>> NetInterfaces();

// SelectPhysicalAdapters over NetInterfaces.
Result<std::vector<NetInterface>> PhysicalAdapters();

}  // namespace qmx::platform
