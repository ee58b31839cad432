/*
 * Reads /proc/cpuinfo and the cpufreq maxima, and reduces them to one record per processor
 * package. The text is cut into blocks of "key : value" lines, giving one Processor per numbered
 * block. ParseProcessorPackages groups these by physical id in first-seen order and takes the
 * highest cpufreq maximum of each package, falling back to the nominal figure in the model name.
 * ProcessorPackages only gathers the inputs, so the grouping can also run on given text.
 */
#include "platform/cpu_info.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace qmx::platform {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Accepts only text that is wholly a number after trimming: " 42\n" gives 42, while "42 kHz" and
// "" give nullopt.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  text = trim(text);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Processor {
  std::optional<int> number;
  std::string physical_id;
  std::string family;
  std::string vendor;
  std::string model_name;
};

// One "key : value" block per logical processor, blocks separated by blank lines. Blocks
// without a processor number (the trailing "Hardware" block of some ARM kernels) are skipped.
std::vector<Processor> parseProcessors(std::string_view text) {
  std::vector<Processor> processors;
  Processor current;
  bool in_block = false;
  // A block is kept only when it had a non-blank line and a parsed processor number. current is
  // reset either way, so no field carries into the next block.
  auto finish = [&] {
    if (in_block && current.number) processors.push_back(std::move(current));
    current = Processor();
    in_block = false;
  };
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line needs no newline: an npos eol takes the rest of the text and ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (trim(line).empty()) {
      finish();
      continue;
    }
    in_block = true;
    std::size_t colon = line.find(':');
    // A line without a colon still marks the block as started, but sets no field.
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      // A value that is not a whole number leaves number empty, and finish then drops the block.
      current.number = parseNumber<int>(value);
    } else if (key == "physical id") {
      current.physical_id = value;
    } else if (key == "cpu family") {
      current.family = value;
    } else if (key == "vendor_id") {
      current.vendor = value;
    } else if (key == "model name") {
      current.model_name = value;
    }
  }
  // Keeps a final block that has no blank line after it.
  finish();
  return processors;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("unable to read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

double NominalMhzFromModelName(std::string_view model_name) {
  model_name = trim(model_name);
  double scale = 0;
  if (model_name.ends_with("GHz")) {
    scale = 1000;
  } else if (model_name.ends_with("MHz")) {
    scale = 1;
  } else {
    return 0;
  }
  // Drops the unit and keeps the trailing run of digits and dots. "... @ 2.80GHz" leaves "2.80",
  // which times 1000 gives 2800. With no digits before the unit, the number is "", which fails to
  // parse and gives 0.
  std::string_view number = trim(model_name.substr(0, model_name.size() - 3));
  std::size_t start = number.find_last_not_of("0123456789.");
  number = start == std::string_view::npos ? number : number.substr(start + 1);
  auto value = parseNumber<double>(number);
  // A run such as "1.2.3" does not parse as a whole number, so it also gives 0.
  return value ? *value * scale : 0;
}

std::vector<ProcessorPackage> ParseProcessorPackages(
    std::string_view cpuinfo, const std::map<int, std::int64_t>& max_freq_khz) {
  std::vector<ProcessorPackage> packages;
  std::vector<std::string> package_ids;
  std::vector<std::int64_t> package_khz;
  for (const Processor& p : parseProcessors(cpuinfo)) {
    // Processors with no "physical id" line all share one package keyed by the empty string.
    auto it = std::find(package_ids.begin(), package_ids.end(), p.physical_id);
    // For a new id, index equals package_ids.size(), which is exactly the slot the push_backs
    // below fill.
    std::size_t index = static_cast<std::size_t>(it - package_ids.begin());
    if (it == package_ids.end()) {
      package_ids.push_back(p.physical_id);
      package_khz.push_back(0);
      packages.push_back({.family = p.family, .vendor = p.vendor, .model_name = p.model_name});
    }
    ++packages[index].logical_processors;
    // number is always set here, because parseProcessors keeps only numbered blocks.
    if (auto freq = max_freq_khz.find(*p.number); freq != max_freq_khz.end()) {
      package_khz[index] = std::max(package_khz[index], freq->second);
    }
  }
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // A maximum of 2800000 kHz gives 2800 MHz.
    packages[i].max_mhz = package_khz[i] > 0 ? static_cast<double>(package_khz[i]) / 1000
                                             : NominalMhzFromModelName(packages[i].model_name);
  }
  return packages;
}

Result<std::vector<ProcessorPackage>> ProcessorPackages() {
  auto cpuinfo = readFile("/proc/cpuinfo");
  if (!cpuinfo) return std::unexpected(cpuinfo.error());

  std::map<int, std::int64_t> max_freq_khz;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::string name = entry.path().filename().string();
    // Entries such as "cpufreq" or "cpuidle" start with "cpu" but are skipped, because the rest is
    // not a whole number.
    if (!name.starts_with("cpu")) continue;
    auto number = parseNumber<int>(std::string_view(name).substr(3));
    if (!number) continue;
    auto text = readFile(entry.path() / "cpufreq" / "cpuinfo_max_freq");
    if (!text) continue;
    // Missing files, unparsable text and values of zero or below leave the processor out of the
    // map.
    if (auto khz = parseNumber<std::int64_t>(*text); khz && *khz > 0) {
      max_freq_khz[*number] = *khz;
    }
  }
  return ParseProcessorPackages(*cpuinfo, max_freq_khz);
}

}  // namespace qmx::platform
