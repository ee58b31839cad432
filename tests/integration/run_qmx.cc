#include "integration/run_qmx.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "file_text.h"

extern char** environ;

namespace qmx::testing {

namespace fs = std::filesystem;

AppFolder::AppFolder() {
  fs::path base = fs::path(QMX_BINARY).parent_path() / "test-apps";
  fs::create_directories(base);
  std::string pattern = (base / "app-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::error_code ec;
  fs::create_hard_link(QMX_BINARY, binary(), ec);
  if (ec) fs::copy_file(QMX_BINARY, binary());
}

AppFolder::~AppFolder() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void AppFolder::Write(const std::string& relative, const std::string& content) const {
  fs::path p = dir_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string AppFolder::Read(const std::string& relative) const {
  return ReadFileText(dir_ / relative);
}

RunResult AppFolder::Run(const std::vector<std::string>& args, const fs::path& cwd,
                         const std::vector<std::string>& extra_env) const {
  std::vector<std::string> argv = {binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(binary().string(), argv, cwd.empty() ? dir_ : cwd, extra_env);
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                     const fs::path& cwd, const std::vector<std::string>& extra_env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  // A variable given here replaces the inherited one of the same name.
  for (const auto& e : extra_env) {
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env_storage, [&](const std::string& old) { return old.rfind(key, 0) == 0; });
    env_storage.push_back(e);
  }
  std::vector<char*> cenv;
  for (auto& e : env_storage) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // A program without a slash is looked up in the child's PATH, as a shell would.
  std::string resolved = program;
  if (program.find('/') == std::string::npos) {
    std::string path_list;
    for (const auto& e : env_storage)
      if (e.rfind("PATH=", 0) == 0) path_list = e.substr(5);  // the last one wins
    size_t start = 0;
    while (start <= path_list.size()) {
      size_t end = path_list.find(':', start);
      if (end == std::string::npos) end = path_list.size();
      fs::path candidate = fs::path(path_list.substr(start, end - start)) / program;
      if (access(candidate.c_str(), X_OK) == 0) {
        resolved = candidate;
        break;
      }
      start = end + 1;
    }
  }
  pid_t pid;
  int rc = posix_spawn(&pid, resolved.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

RunResult RunQmx(const std::vector<std::string>& args) {
  AppFolder app;
  return app.Run(args);
}

}  // namespace qmx::testing
