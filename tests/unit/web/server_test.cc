/*
 * Checks the fallbacks: an empty address becomes localhost, and a port outside 1 to 65534 becomes
 * 9010, with 65535 falling back as well.
 */
#include "web/server.h"

#include <gtest/gtest.h>

namespace qmx::web {
namespace {

TEST(HTTPManager, EffectiveAddressAndPort) {
  EXPECT_EQ(EffectiveAddress(""), "localhost");
  EXPECT_EQ(EffectiveAddress("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(EffectiveAddress("127.0.0.1"), "127.0.0.1");
  struct Case {
    int port;
    int want;
  } cases[] = {{0, 9010}, {-1, 9010}, {1, 1}, {65534, 65534}, {65535, 9010}, {70000, 9010}};
  for (const auto& c : cases) EXPECT_EQ(EffectivePort(c.port), c.want) << c.port;
}

}  // namespace
}  // namespace qmx::web
