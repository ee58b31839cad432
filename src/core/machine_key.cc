/*
 * Builds a text that identifies the computer from the first processor package's description and
 * the sorted hardware addresses of its physical adapters. CpuInfo and MacInfo query the platform
 * and pass the lists to the formatters, which have no side effects. MachineKey joins the two texts
 * once and keeps the result in a function-local static.
 */
#include "core/machine_key.h"

#include <fmt/printf.h>

#include <algorithm>

namespace qmx {

std::string FormatCpuInfo(const std::vector<platform::ProcessorPackage>& packages) {
  if (packages.empty()) return {};
  const platform::ProcessorPackage& p = packages.front();
  // A precision of zero rounds the frequency to a whole number with no decimal point, so 2400.4
  // prints as 2400.
  return fmt::sprintf("%s;%s;%d;%.f;%s", p.family, p.vendor, p.logical_processors, p.max_mhz,
                      p.model_name);
}

std::string HardwareAddressText(std::span<const std::uint8_t> address) {
  std::string text;
  for (std::uint8_t byte : address) {
    if (!text.empty()) text += ':';
    text += fmt::sprintf("%02x", byte);
  }
  return text;
}

std::string FormatMacInfo(const std::vector<platform::NetInterface>& adapters) {
  std::vector<std::string> texts;
  for (const auto& adapter : adapters)
    texts.push_back(HardwareAddressText(adapter.hardware_address));
  // Sorting makes the text independent of the order in which the platform lists adapters; empty
  // texts sort first and are then skipped below.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    if (!joined.empty()) joined += ';';
    joined += text;
  }
  return joined;
}

std::string CpuInfo() {
  auto packages = platform::ProcessorPackages();
  return packages ? FormatCpuInfo(*packages) : std::string();
}

std::string MacInfo() {
  auto adapters = platform::PhysicalAdapters();
  return adapters ? FormatMacInfo(*adapters) : std::string();
}

const std::string& MachineKey() {
  // Every stored password is encrypted or decrypted under this key, and reading it walks
  // /proc and /sys, so one reading serves the whole process.
  static const std::string key = CpuInfo() + MacInfo();
  return key;
}

}  // namespace qmx
