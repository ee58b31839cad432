// The machine key: a text that identifies this computer by its processor and its network
// adapters. Stored passwords are encrypted under it, and it is never stored itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/cpu_info.h"
#include "platform/net_interfaces.h"

namespace qmx {

// "family;vendor;logical processors;max MHz;model name" of the first package; empty when
// there is none.
std::string FormatCpuInfo(const std::vector<platform::ProcessorPackage>& packages);

// Lowercase hexadecimal pairs joined by ':' ("3c:52:82:aa:bb:cc").
std::string HardwareAddressText(std::span<const std::uint8_t> address);

// The adapters' address texts in ascending order, joined by ';'; adapters without an address
// are left out.
std::string FormatMacInfo(const std::vector<platform::NetInterface>& adapters);

// The processor part of the machine key; empty when the processor cannot be queried.
std::string CpuInfo();

// The adapter part of the machine key, from the physical adapters only; empty when there are
// none or the list cannot be read.
std::string MacInfo();

// CpuInfo followed directly by MacInfo. Worked out on the first call and kept for the life of
// the process; safe to call from any thread.
const std::string& MachineKey();

}  // namespace qmx
