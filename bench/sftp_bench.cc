// Throughput of our SFTP client on one session: one large file up and down, then many small
// files up and down. bench/sftp_bench.sh runs it beside OpenSSH's sftp on the same server.
//
//   sftp_bench --port P --key FILE --local DIR --remote DIR [--address A] [--user U]
//              [--big-mib N] [--files N] [--file-kib N] [--steps big-up,big-down,...]
//
// DIR/big.bin and DIR/many/ must exist (the script makes them). Prints one line per step:
// "step bytes seconds MB/s", and first the negotiated algorithms.
#include <fcntl.h>
#include <fmt/printf.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logger.h"
#include "ssh/keys.h"
#include "ssh/session.h"

namespace {

using namespace qmx;
namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sftp_bench: %s\n", what.c_str());
  std::exit(1);
}

std::map<std::string, std::string> parseArgs(int argc, char** argv) {
  std::map<std::string, std::string> args = {{"address", "127.0.0.1"}, {"user", "qmxtest"},
                                             {"big-mib", "1024"},       {"files", "2000"},
                                             {"file-kib", "8"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (!key.starts_with("--")) die("bad argument " + key);
    args[key.substr(2)] = argv[i + 1];
  }
  for (const char* need : {"port", "key", "local", "remote"}) {
    if (!args.contains(need)) die(std::string("missing --") + need);
  }
  return args;
}

// Every step starts with the disk caught up, so that writing back the previous step's files
// (on either side) does not slow the next one down.
void settle() { ::sync(); }

void report(const char* step, std::uint64_t bytes, BenchClock::duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  std::printf("%s %llu %.3f %.1f\n", step, static_cast<unsigned long long>(bytes), seconds,
              bytes / seconds / 1e6);
  std::fflush(stdout);
}

ByteSource fileSource(int fd) {
  return [fd](std::span<char> buffer) -> Result<std::size_t> {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return Fail("read failed");
    return static_cast<std::size_t>(n);
  };
}

ByteSink fileSink(int fd) {
  return [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return Fail("write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  };
}

std::uint64_t upload(SFTPClient& sftp, const fs::path& local, const std::string& remote) {
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + local.string());
  auto file = sftp.Create(remote);
  if (!file) die("create " + remote + ": " + file.error().message);
  auto n = file->ReadFrom(fileSource(fd));
  if (!n) die("upload " + remote + ": " + n.error().message);
  if (auto st = file->Close(); !st) die("close " + remote + ": " + st.error().message);
  ::close(fd);
  return *n;
}

std::uint64_t download(SFTPClient& sftp, const std::string& remote, const fs::path& local) {
  int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + local.string());
  auto file = sftp.OpenRead(remote);
  if (!file) die("open " + remote + ": " + file.error().message);
  auto n = file->WriteTo(fileSink(fd));
  if (!n) die("download " + remote + ": " + n.error().message);
  if (auto st = file->Close(); !st) die("close " + remote + ": " + st.error().message);
  ::close(fd);
  return *n;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  fs::path local = args["local"];
  std::string remote = args["remote"];
  // The session's log lines go to a file of their own; the log insists on its folder existing.
  fs::create_directories(local / "logs");
  Log().SetConsole(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Log().Reset((local / "logs").string(), 0);

  auto signer = LoadPrivateKey(args["key"], "", nullptr);
  if (!signer) die("key: " + signer.error().message);
  Config config;
  Mailbox mailbox;
  mailbox.Name = "bench";
  mailbox.Address = args["address"];
  mailbox.Port = std::stoi(args["port"]);
  mailbox.User = args["user"];
  mailbox.PublicKeyAuthentication = true;
  mailbox.Protocol = "SFTP";
  auto session = StartSFTPSession(1, mailbox, *signer, {}, config);
  if (!session) die(session.error().message);
  ssh_session ssh = session->SSH().Get();
  std::printf("algorithms kex=%s cipher=%s mac=%s\n", ssh_get_kex_algo(ssh),
              ssh_get_cipher_out(ssh), ssh_get_hmac_out(ssh));
  std::fflush(stdout);
  SFTPClient& sftp = session->SFTP();
  // All four steps unless some are named (a profile of one step, say; "none" only shows the
  // algorithms); a named download step needs what its upload step left on the server.
  std::string steps = args.contains("steps") ? "," + args["steps"] + "," : "";
  auto wanted = [&](const char* step) {
    return steps.empty() || steps.find("," + std::string(step) + ",") != std::string::npos;
  };

  BenchClock::time_point t0;
  if (wanted("big-up")) {
    settle();
    t0 = BenchClock::now();
    std::uint64_t up = upload(sftp, local / "big.bin", remote + "/big.ours");
    report("big-up", up, BenchClock::now() - t0);
  }
  if (wanted("big-down")) {
    settle();
    t0 = BenchClock::now();
    std::uint64_t down = download(sftp, remote + "/big.ours", local / "big.ours.down");
    report("big-down", down, BenchClock::now() - t0);
  }
  if (!wanted("many-up") && !wanted("many-down")) {
    session->Close();
    return 0;
  }

  std::vector<fs::path> small;
  for (const auto& e : fs::directory_iterator(local / "many")) small.push_back(e.path());
  std::sort(small.begin(), small.end());
  if (auto st = sftp.Mkdir(remote + "/many.ours"); !st && !sftp.Stat(remote + "/many.ours")) {
    die("mkdir: " + st.error().message);
  }
  settle();
  t0 = BenchClock::now();
  std::uint64_t total = 0;
  for (const auto& p : small) total += upload(sftp, p, remote + "/many.ours/" + p.filename().string());
  report("many-up", total, BenchClock::now() - t0);

  fs::create_directories(local / "many.ours.down");
  settle();
  t0 = BenchClock::now();
  total = 0;
  auto entries = sftp.ReadDir(remote + "/many.ours");
  if (!entries) die("list: " + entries.error().message);
  for (const auto& e : *entries) {
    total += download(sftp, remote + "/many.ours/" + e.name, local / "many.ours.down" / e.name);
  }
  report("many-down", total, BenchClock::now() - t0);
  session->Close();
  return 0;
}
