#include "platform/net_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qmx::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NetInterfaces, KeepsOnlyPhysicalAdaptersWithAnAddress) {
  std::vector<NetInterface> all = {
      {"lo", false, Bytes(6, 0)},
      {"wlp2s0", true, {0x3c, 0x52, 0x82, 0xaa, 0xbb, 0xcc}},
      {"docker0", false, {0x02, 0x42, 0xac, 0x11, 0x00, 0x01}},
      {"veth1a2b", false, {0x9a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
      {"tun0", false, {}},
      {"wg0", false, {}},
      {"can0", true, {}},
      {"enp0s31f6", true, {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03}},
      {"zeroed", true, Bytes(6, 0)},
  };
  auto kept = SelectPhysicalAdapters(all);
  std::vector<std::string> names;
  for (const auto& i : kept) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"wlp2s0", "enp0s31f6"}));
}

TEST(NetInterfaces, ParsesSysfsAddressText) {
  struct Case {
    std::string_view text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"3c:52:82:aa:bb:cc\n", {0x3c, 0x52, 0x82, 0xaa, 0xbb, 0xcc}},
      {"3C:52:82:AA:BB:CC", {0x3c, 0x52, 0x82, 0xaa, 0xbb, 0xcc}},
      {"00:00:00:00:00:00", Bytes(6, 0)},
      {"80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:6b:5d",
       {0x80, 0x00, 0x02, 0x08, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, 0xc9, 0x03, 0x00, 0x0a, 0x6b, 0x5d}},
      {"", {}},
      {"3c:52:8", {}},
      {"3c:52:", {}},
      {"3c-52-82-aa-bb-cc", {}},
      {"zz:52:82:aa:bb:cc", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHardwareAddress(c.text), c.bytes) << c.text;
}

// Loopback exists in every network namespace and has no device behind it.
TEST(NetInterfaces, LoopbackIsNotPhysicalOnThisMachine) {
  auto all = NetInterfaces();
  ASSERT_TRUE(all) << all.error().message;
  auto lo = std::find_if(all->begin(), all->end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, all->end());
  EXPECT_FALSE(lo->physical);
  auto physical = PhysicalAdapters();
  ASSERT_TRUE(physical);
  for (const auto& i : *physical) EXPECT_NE(i.name, "lo");
}

}  // namespace
}  // namespace qmx::platform
