/*
 * Tests how a machine key is built: a processor text formatted from the first package, an adapter
 * text of lowercase hex addresses sorted and joined with ';', and their concatenation. The key
 * must be the same when computed on several threads at once. The last test shows that a secret
 * encrypted under one key no longer decrypts once an adapter is added.
 */
#include "core/machine_key.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/crypt.h"

namespace qmx {
namespace {

using platform::NetInterface;
using platform::ProcessorPackage;
using Bytes = std::vector<std::uint8_t>;

TEST(MachineKey, ProcessorPartFormatsTheFirstPackage) {
  struct Case {
    std::vector<ProcessorPackage> packages;
    std::string text;
  };
  // Only the first package is formatted, as five fields joined by ';'; the second package is
  // ignored.
  const Case cases[] = {
      {{{"6", "GenuineIntel", 8, 2808, "Example CPU 2.80GHz"},
        {"6", "GenuineIntel", 16, 4000, "Second"}},
       "6;GenuineIntel;8;2808;Example CPU 2.80GHz"},
      {{{"25", "AuthenticAMD", 16, 3800.6, "AMD Ryzen 7 5800X 8-Core Processor"}},
       "25;AuthenticAMD;16;3801;AMD Ryzen 7 5800X 8-Core Processor"},
      {{{"", "", 4, 0, ""}}, ";;4;0;"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCpuInfo(c.packages), c.text);
}

TEST(MachineKey, AddressesAreLowercaseHexPairs) {
  // Each byte becomes two lowercase hex digits joined by ':'. Any length works: eight bytes give
  // eight pairs and no bytes give "".
  EXPECT_EQ(HardwareAddressText(Bytes{0x3c, 0x52, 0x82, 0xAA, 0x0b, 0xcc}), "3c:52:82:aa:0b:cc");
  EXPECT_EQ(HardwareAddressText(Bytes(8, 0xfe)), "fe:fe:fe:fe:fe:fe:fe:fe");
  EXPECT_EQ(HardwareAddressText(Bytes{}), "");
}

TEST(MachineKey, AdapterPartIsSortedAndJoined) {
  // The order is by address text, not by name: 00:… of eth0, then 3c:… of wlan0, then a0:… of
  // eth1. An adapter with no address adds no empty field.
  std::vector<NetInterface> adapters = {
      {"wlan0", true, {0x3c, 0x52, 0x82, 0xaa, 0xbb, 0xcc}},
      {"none", true, {}},
      {"eth1", true, {0xa0, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"eth0", true, {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03}},
  };
  EXPECT_EQ(FormatMacInfo(adapters), "00:15:5d:01:02:03;3c:52:82:aa:bb:cc;a0:00:00:00:00:01");
  EXPECT_EQ(FormatMacInfo({}), "");
  EXPECT_EQ(FormatMacInfo({{"none", true, {}}}), "");
}

TEST(MachineKey, IsProcessorPartThenAdapterPartAndStableAcrossThreads) {
  const std::string expected = CpuInfo() + MacInfo();
  std::vector<std::string> seen(4);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own slot, so no lock is needed; the enclosing scope joins the
    // jthreads before seen is read.
    for (auto& s : seen) threads.emplace_back([&s] { s = MachineKey(); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, expected);
  EXPECT_FALSE(CpuInfo().empty());  // /proc/cpuinfo is always there on Linux
}

TEST(MachineKey, SecretsDoNotSurviveANewAdapter) {
  std::vector<ProcessorPackage> cpu = {{"6", "GenuineIntel", 8, 2808, "Example CPU 2.80GHz"}};
  std::vector<NetInterface> before = {{"eth0", true, {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03}}};
  std::vector<NetInterface> after = before;
  after.push_back({"eth1", true, {0x00, 0x15, 0x5d, 0x01, 0x02, 0x04}});

  // The key text is the second argument. Decrypt with the same text returns the password, while a
  // key with the extra adapter's address returns no value.
  auto secret = Encrypt("password", FormatCpuInfo(cpu) + FormatMacInfo(before));
  ASSERT_TRUE(secret);
  EXPECT_EQ(Decrypt(*secret, FormatCpuInfo(cpu) + FormatMacInfo(before)).value_or(""), "password");
  EXPECT_FALSE(Decrypt(*secret, FormatCpuInfo(cpu) + FormatMacInfo(after)));
}

}  // namespace
}  // namespace qmx
