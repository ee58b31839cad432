// Facts about the machine's processor packages, as the machine key needs them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qmx::platform {

// Every field must read the same after a reboot and under any load, because the machine key
// is built from it.
struct ProcessorPackage {
  std::string family;  // decimal digits, empty when not reported
  std::string vendor;
  int logical_processors = 0;
  double max_mhz = 0;  // 0 when no stable figure is known
  std::string model_name;
};

// Groups the processors of /proc/cpuinfo text into packages by "physical id", in the order
// the packages first appear. Vendor, family and model come from a package's first processor.
// max_mhz is the highest cpufreq maximum (`max_freq_khz`, by processor number) of the
// package's processors; without one it is the nominal figure in the model name
// ("... @ 2.80GHz" gives 2800), else 0. The current "cpu MHz" is never used: it follows
// the load.
std::vector<ProcessorPackage> ParseProcessorPackages(
    std::string_view cpuinfo, const std::map<int, std::int64_t>& max_freq_khz);

// The nominal frequency in MHz written at the end of a model name, or 0 when there is none.
double NominalMhzFromModelName(std::string_view model_name);

// Reads /proc/cpuinfo and every cpuN/cpufreq/cpuinfo_max_freq under /sys/devices/system/cpu.
Result<std::vector<ProcessorPackage>> ProcessorPackages();

}  // namespace qmx::platform
