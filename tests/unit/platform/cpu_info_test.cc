#include "platform/cpu_info.h"

#include <gtest/gtest.h>

namespace qmx::platform {
namespace {

// Two packages, listed interleaved, as some kernels order them by core.
constexpr std::string_view kTwoPackages = R"(processor	: 0
vendor_id	: GenuineIntel
cpu family	: 6
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
cpu MHz		: 1000.238
physical id	: 0
siblings	: 2

processor	: 1
vendor_id	: GenuineIntel
cpu family	: 6
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
cpu MHz		: 3699.912
physical id	: 1
siblings	: 2

processor	: 2
vendor_id	: GenuineIntel
cpu family	: 6
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
cpu MHz		: 2400.000
physical id	: 0
siblings	: 2

processor	: 3
vendor_id	: GenuineIntel
cpu family	: 6
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
cpu MHz		: 800.000
physical id	: 1
siblings	: 2
)";

// An ARM board: no vendor, family or physical id, and a trailing block that is no processor.
constexpr std::string_view kArm = R"(processor	: 0
model name	: ARMv7 Processor rev 4 (v7l)
BogoMIPS	: 38.40
CPU implementer	: 0x41

processor	: 1
model name	: ARMv7 Processor rev 4 (v7l)
BogoMIPS	: 38.40

Hardware	: BCM2835
Revision	: a02082
)";

TEST(ProcessorPackages, GroupsByPhysicalIdInOrderOfAppearance) {
  auto packages = ParseProcessorPackages(
      kTwoPackages, {{0, 3'700'000}, {1, 2'500'000}, {2, 3'900'000}, {3, 4'100'000}});
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].family, "6");
  EXPECT_EQ(packages[0].vendor, "GenuineIntel");
  EXPECT_EQ(packages[0].logical_processors, 2);
  EXPECT_DOUBLE_EQ(packages[0].max_mhz, 3900);  // highest of processors 0 and 2
  EXPECT_EQ(packages[0].model_name, "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_DOUBLE_EQ(packages[1].max_mhz, 4100);
}

TEST(ProcessorPackages, WithoutCpufreqTakesTheModelNameFigureNeverTheCurrentSpeed) {
  auto packages = ParseProcessorPackages(kTwoPackages, {});
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_DOUBLE_EQ(packages[0].max_mhz, 2100);
}

TEST(ProcessorPackages, MissingFieldsStayEmpty) {
  auto packages = ParseProcessorPackages(kArm, {{1, 1'500'000}});
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].family, "");
  EXPECT_EQ(packages[0].vendor, "");
  EXPECT_EQ(packages[0].logical_processors, 2);
  EXPECT_DOUBLE_EQ(packages[0].max_mhz, 1500);
  EXPECT_EQ(packages[0].model_name, "ARMv7 Processor rev 4 (v7l)");

  EXPECT_DOUBLE_EQ(ParseProcessorPackages(kArm, {})[0].max_mhz, 0);
  EXPECT_TRUE(ParseProcessorPackages("", {}).empty());
  EXPECT_TRUE(ParseProcessorPackages("Hardware\t: BCM2835\n", {}).empty());
}

TEST(ProcessorPackages, NominalFrequencyOfAModelName) {
  struct Case {
    std::string_view model;
    double mhz;
  };
  const Case cases[] = {
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 3200},
      {"Intel(R) Pentium(R) 4 CPU 3.00GHz  ", 3000},
      {"Example CPU 1600MHz", 1600},
      {"AMD Ryzen 7 5800X 8-Core Processor", 0},
      {"Intel(R) Xeon(R) Processor", 0},
      {"Odd CPU @ GHz", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(NominalMhzFromModelName(c.model), c.mhz) << c.model;
}

// The machine key is built from these facts, so a second reading must match the first.
TEST(ProcessorPackages, ReadsTheSameOnThisMachineEveryTime) {
  auto first = ProcessorPackages();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->empty());
  EXPECT_GT(first->front().logical_processors, 0);
  for (int i = 0; i < 3; ++i) {
    auto again = ProcessorPackages();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), first->size());
    EXPECT_EQ(again->front().max_mhz, first->front().max_mhz);
    EXPECT_EQ(again->front().model_name, first->front().model_name);
  }
}

}  // namespace
}  // namespace qmx::platform
