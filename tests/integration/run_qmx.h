// Runs the real qmx executable from an application folder of the test's own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qmx::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A throw-away application folder holding a hard link to (or a copy of) the qmx binary.
class AppFolder {
 public:
  AppFolder();
  ~AppFolder();
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path binary() const { return dir_ / "qmx"; }
  void Write(const std::string& relative, const std::string& content) const;
  std::string Read(const std::string& relative) const;

  // Runs qmx with the arguments; the working directory is `cwd` (the folder itself when empty).
  RunResult Run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                const std::vector<std::string>& extra_env = {}) const;

 private:
  std::filesystem::path dir_;
};

// Runs a program with arguments (argv[0] as given) in cwd, capturing both output streams.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                     const std::filesystem::path& cwd, const std::vector<std::string>& extra_env);

// Runs qmx in a fresh application folder.
RunResult RunQmx(const std::vector<std::string>& args);

}  // namespace qmx::testing
