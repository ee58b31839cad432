// Points the process-wide log at a folder of the test's own and reads back what was logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"
#include "unit/temp_dir.h"

namespace qmx {

class LogCapture {
 public:
  LogCapture() {
    console_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Log().Reset(dir_.path().string(), 0);
    Log().SetConsole(console_);
  }
  ~LogCapture() {
    Log().Reset("", 0);
    Log().SetConsole(1);
    ::close(console_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far as "Level\tmessage", in order (the date is left out).
  std::vector<std::string> Lines() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
      std::ifstream in(f);
      std::string line;
      while (std::getline(in, line)) {
        auto tab = line.find('\t');
        lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
      }
    }
    return lines;
  }

  // The messages of one level ("Info", "Warning", "Error"), in order.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      if (line.starts_with(level + "\t")) out.push_back(line.substr(level.size() + 1));
    }
    return out;
  }

 private:
  TempDir dir_;
  int console_ = -1;
};

}  // namespace qmx
