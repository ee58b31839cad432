// The pipelined SFTP client against OpenSSH's internal-sftp.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "loopback.h"
#include "integration/session_fixture.h"

namespace qmx::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// A source over memory that hands out at most `step` bytes per call, as a file reader may.
ByteSource memorySource(std::string_view data, std::size_t step) {
  // The position lives in a shared view, so copies of the returned function share one cursor. A
  // call returns at most step bytes, then 0 once the data is used up. For example, 25 bytes with
  // step 10 give 10, 10, 5, then 0. The data must outlive the source.
  auto rest = std::make_shared<std::string_view>(data);
  return [rest, step](std::span<char> buffer) -> Result<std::size_t> {
    std::size_t n = std::min({buffer.size(), rest->size(), step});
    std::memcpy(buffer.data(), rest->data(), n);
    rest->remove_prefix(n);
    return n;
  };
}

// Drops the value and keeps only success or the error. This lets results of different types share
// one case table.
template <typename T>
Status outcome(const Result<T>& r) {
  if (r) return Ok();
  return std::unexpected(r.error());
}

// SetUp, not the constructor, starts the server, so a subclass's ServerOptions override is the one
// called. /work is created for writes, because the chroot's root is not writable.
class SftpClientTest : public SessionFixture {
 protected:
  void SetUp() override {
    Server(ServerOptions()).MakeDir("/work");
    session_ = MustStart();
    ASSERT_TRUE(session_.IsOpen());
  }

  virtual SshServerOptions ServerOptions() const { return {}; }
  SFTPClient& sftp() { return session_.SFTP(); }

  // Returns Close's status, so an error reported only at close still fails the upload.
  Status upload(const std::string& remote, std::string_view data, std::size_t step = 1 << 20) {
    auto file = sftp().Create(remote);
    if (!file) return std::unexpected(file.error());
    auto written = file->ReadFrom(memorySource(data, step));
    if (!written) return std::unexpected(written.error());
    EXPECT_EQ(*written, data.size());
    return file->Close();
  }

  // Collects every byte handed to the sink, then checks that the count WriteTo returns matches the
  // bytes collected.
  Result<std::string> download(const std::string& remote) {
    auto file = sftp().OpenRead(remote);
    if (!file) return std::unexpected(file.error());
    std::string out;
    auto n = file->WriteTo([&](std::string_view bytes) -> Status {
      out.append(bytes);
      return Ok();
    });
    if (!n) return std::unexpected(n.error());
    EXPECT_EQ(*n, out.size());
    if (auto st = file->Close(); !st) return std::unexpected(st.error());
    return out;
  }

  // Tests that need other session options close this session, change options_ and start a new one.
  Session session_;
};

// The sizes cover: empty, one byte, exactly one packet, one byte over a packet, five bytes past a
// full pipeline of requests, and a large file. Seeding with the size gives each file its own
// bytes.
TEST_F(SftpClientTest, FilesOfEverySizeArriveIntactBothWays) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kSFTPMaxPacket, kSFTPMaxPacket + 1,
                           kSFTPMaxPacket * kSFTPMaxRequestsPerFile + 5,
                           std::size_t{64} * 1024 * 1024 + 3}) {
    SCOPED_TRACE(size);
    std::string data = PatternBytes(size, static_cast<unsigned>(size));
    std::string remote = "/work/f" + std::to_string(size);
    // Uneven source reads must still fill whole requests in order.
    ASSERT_TRUE(upload(remote, data, 10007).has_value());
    std::string on_server = ReadFileText(server_->HostPath(remote));
    EXPECT_EQ(on_server.size(), size);
    EXPECT_EQ(Sha256Hex(on_server), Sha256Hex(data));
    auto back = download(remote);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(Sha256Hex(*back), Sha256Hex(data));
  }
}

// Every upload here outruns the server's channel window (2 MiB for OpenSSH) several times and
// three threads share the session, so window adjustments arrive at every point of the client's
// I/O loop, between and during its reads and writes. Bytes that wait for the window must go out
// whenever one comes; with a short reply limit, any stall fails an upload within seconds.
TEST_F(SftpClientTest, UploadsWaitingForTheWindowNeverStall) {
  // Options are read when a session starts, so the short reply limit needs a fresh session.
  session_.Close();
  options_.sftp.reply_limit = 3s;
  session_ = MustStart();
  const std::string data = PatternBytes(9 * 1024 * 1024 + 11);
  std::vector<std::string> errors(3);
  {
    // The jthreads join when the block ends, so the errors are read only after every upload has
    // finished. Each thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        // A thread stops after its first error, so only the first failure is reported.
        for (int i = 0; i < 6 && errors[t].empty(); ++i) {
          auto st = upload(fmt::sprintf("/work/w%d-%d", t, i), data);
          if (!st) errors[t] = st.error().message;
        }
      });
    }
  }
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(std::filesystem::file_size(server_->HostPath("/work/w2-5")), data.size());
}

// A server that renews its keys after every megabyte: writes wait while a key exchange runs,
// and both directions must carry on once it ends, with nothing lost or stalled.
class RekeyingServerTest : public SftpClientTest {
 protected:
  // sshd renews the session keys after each megabyte of data.
  SshServerOptions ServerOptions() const override {
    SshServerOptions options;
    options.extra_config = {"RekeyLimit 1M"};
    return options;
  }
};

TEST_F(RekeyingServerTest, FilesCrossManyKeyExchangesIntactBothWays) {
  session_.Close();
  options_.sftp.reply_limit = 3s;
  session_ = MustStart();
  const std::string data = PatternBytes(24 * 1024 * 1024 + 5);
  ASSERT_TRUE(upload("/work/rekeyed", data).has_value());
  EXPECT_EQ(Sha256Hex(ReadFileText(server_->HostPath("/work/rekeyed"))), Sha256Hex(data));
  auto back = download("/work/rekeyed");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(Sha256Hex(*back), Sha256Hex(data));
}

// Writing "new" over a 100000-byte file must leave exactly "new", so Create truncates.
TEST_F(SftpClientTest, CreateEmptiesAFileThatExists) {
  server_->WriteFile("/work/old.txt", std::string(100000, 'o'));
  ASSERT_TRUE(upload("/work/old.txt", "new").has_value());
  EXPECT_EQ(ReadFileText(server_->HostPath("/work/old.txt")), "new");
}

// 100000 bytes through a 65536-byte buffer: the first read fills it, the second gives the
// remaining 34464 bytes with eof already set, and the third gives 0 bytes and eof.
TEST_F(SftpClientTest, ReadFillsTheBufferAndReportsTheEnd) {
  std::string data = PatternBytes(100000);
  server_->WriteFile("/work/r.bin", data);
  auto file = sftp().OpenRead("/work/r.bin");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  std::vector<char> buffer(65536);

  auto first = file->Read(buffer);
  ASSERT_TRUE(first.status.has_value());
  EXPECT_EQ(first.bytes, 65536u);
  EXPECT_FALSE(first.eof);
  EXPECT_EQ(std::string(buffer.data(), first.bytes), data.substr(0, 65536));

  auto second = file->Read(buffer);
  ASSERT_TRUE(second.status.has_value());
  EXPECT_EQ(second.bytes, 100000u - 65536u);
  EXPECT_TRUE(second.eof);
  EXPECT_EQ(std::string(buffer.data(), second.bytes), data.substr(65536));

  auto third = file->Read(buffer);
  EXPECT_EQ(third.bytes, 0u);
  EXPECT_TRUE(third.eof);
  EXPECT_TRUE(file->Close().has_value());
}

// Requests run ahead of the reader; small uneven reads and a seek back must still see the
// file's bytes in order.
TEST_F(SftpClientTest, SmallReadsAndSeeksFollowTheOffset) {
  // 3146061 bytes read 7001 at a time give 449 full reads and a last one of 2612 bytes with eof.
  // Every read before the last must fill the buffer.
  std::string data = PatternBytes(3 * 1024 * 1024 + 333);
  server_->WriteFile("/work/seek.bin", data);
  auto file = sftp().OpenRead("/work/seek.bin");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  std::string got;
  std::vector<char> buffer(7001);
  while (true) {
    auto r = file->Read(buffer);
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message;
    got.append(buffer.data(), r.bytes);
    EXPECT_EQ(file->Offset(), got.size());
    if (r.eof) break;
    ASSERT_EQ(r.bytes, buffer.size());
  }
  // Comparing with == avoids printing megabytes when the check fails.
  EXPECT_TRUE(got == data);

  // Seeking after eof must drop the requests already sent ahead and read from the new offset.
  file->Seek(1000);
  auto r = file->Read(buffer);
  ASSERT_EQ(r.bytes, buffer.size());
  EXPECT_EQ(std::string(buffer.data(), r.bytes), data.substr(1000, buffer.size()));
  // Seeking 10 bytes short of the end gives those 10 bytes and eof in one read.
  file->Seek(data.size() - 10);
  r = file->Read(buffer);
  EXPECT_EQ(r.bytes, 10u);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(std::string(buffer.data(), r.bytes), data.substr(data.size() - 10));
}

TEST_F(SftpClientTest, ShortRepliesAreAskedAgainForTheirRest) {
  // The server sends at most 256 KiB per read, so larger requests come back short.
  session_.Close();
  // Packets of 1 MiB ask for more than the server sends per read, so every reply is short and the
  // client must ask again for the rest.
  options_.sftp.max_packet = 1024 * 1024;
  session_ = MustStart();
  std::string data = PatternBytes(5 * 1024 * 1024 + 17);
  server_->WriteFile("/work/short.bin", data);
  auto back = download("/work/short.bin");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(Sha256Hex(*back), Sha256Hex(data));
}

TEST_F(SftpClientTest, ListingGivesEveryEntryWithItsAttributes) {
  server_->WriteFile("/work/list/a.txt", "0123456789");
  server_->WriteFile("/work/list/empty", "");
  server_->MakeDir("/work/list/sub");
  auto entries = sftp().ReadDir("/work/list");
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    // The listing's size, mtime and type must match the host's stat of each entry. mtime is
    // compared as 32 bits, the width SFTP v3 carries.
    struct stat st {};
    ASSERT_EQ(::stat(server_->HostPath("/work/list/" + e.name).c_str(), &st), 0);
    EXPECT_EQ(e.attrs.size, static_cast<std::uint64_t>(st.st_size)) << e.name;
    EXPECT_EQ(e.attrs.mtime, static_cast<std::uint32_t>(st.st_mtime)) << e.name;
    EXPECT_EQ(e.attrs.IsDir(), S_ISDIR(st.st_mode)) << e.name;
  }
  EXPECT_THAT(names, UnorderedElementsAre("a.txt", "empty", "sub"));

  auto missing = sftp().ReadDir("/work/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file");
}

// 300 names need several READDIR replies. ReadDir must keep asking until the end of the listing.
TEST_F(SftpClientTest, ManyEntriesComeOverSeveralReplies) {
  for (int i = 0; i < 300; ++i) server_->WriteFile(fmt::sprintf("/work/many/file-%03d", i), "x");
  auto entries = sftp().ReadDir("/work/many");
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  EXPECT_EQ(entries->size(), 300u);
}

TEST_F(SftpClientTest, FileOperationsAndTheirRefusals) {
  server_->WriteFile("/work/ops/a.txt", "abc");
  auto attrs = sftp().Stat("/work/ops/a.txt");
  ASSERT_TRUE(attrs.has_value()) << attrs.error().message;
  EXPECT_EQ(attrs->size, 3u);
  EXPECT_TRUE(attrs->IsRegular());
  EXPECT_TRUE(sftp().Lstat("/work/ops").value().IsDir());

  ASSERT_TRUE(sftp().Mkdir("/work/ops/d").has_value());
  ASSERT_TRUE(sftp().Rename("/work/ops/a.txt", "/work/ops/d/b.txt").has_value());
  EXPECT_EQ(ReadFileText(server_->HostPath("/work/ops/d/b.txt")), "abc");
  // RealPath resolves ".." and "." on the server side.
  EXPECT_EQ(sftp().RealPath("/work/ops/d/../d/./b.txt").value(), "/work/ops/d/b.txt");

  server_->WriteFile("/work/ops/c.txt", "c");
  struct Case {
    const char* name;
    Status status;
    std::string error;
  };
  // Each status is computed in listed order when the vector is built, before the loop checks any
  // of them. The creation of d above is what makes the Mkdir, Rename and Rmdir cases fail.
  for (Case& c : std::vector<Case>{
           {"stat of a missing file", outcome(sftp().Stat("/work/ops/none")),
            "No such file"},
           {"open of a missing file", outcome(sftp().OpenRead("/work/ops/none")),
            "No such file"},
           {"remove of a missing file", sftp().Remove("/work/ops/none"), "No such file"},
           {"create where writing is not allowed",
            outcome(sftp().Create("/not-mine.txt")), "Permission denied"},
           {"folder that exists", sftp().Mkdir("/work/ops/d"), "Failure"},
           {"rename onto a file that exists", sftp().Rename("/work/ops/c.txt", "/work/ops/d/b.txt"),
            "Failure"},
           {"remove of a folder that is not empty", sftp().Rmdir("/work/ops/d"), "Failure"},
       }) {
    ASSERT_FALSE(c.status.has_value()) << c.name;
    EXPECT_EQ(c.status.error().message, c.error) << c.name;
  }

  // The cleanup shows that the same calls succeed once their preconditions hold.
  ASSERT_TRUE(sftp().Remove("/work/ops/d/b.txt").has_value());
  ASSERT_TRUE(sftp().Rmdir("/work/ops/d").has_value());
  EXPECT_FALSE(std::filesystem::exists(server_->HostPath("/work/ops/d")));
}

// Thread b uploads with a 4096-byte source step, so small reads mix with the large ones.
TEST_F(SftpClientTest, OneSessionServesSeveralThreadsAtOnce) {
  // Two uploads and two downloads in flight together fill the channel both ways, while a
  // third thread keeps listing.
  std::string up1 = PatternBytes(24 * 1024 * 1024, 11);
  std::string up2 = PatternBytes(9 * 1024 * 1024 + 1, 12);
  std::string down1 = PatternBytes(24 * 1024 * 1024, 13);
  std::string down2 = PatternBytes(7 * 1024 * 1024 + 5, 14);
  server_->WriteFile("/work/d1", down1);
  server_->WriteFile("/work/d2", down2);
  std::atomic<bool> done = false;
  std::atomic<int> listings = 0;
  std::string got1, got2;
  Status st1, st2, st3, st4;
  {
    // The lister runs until the transfers are joined. done is set only after that, so the listings
    // overlap the whole transfer.
    std::jthread lister([&] {
      while (!done) {
        auto entries = sftp().ReadDir("/work");
        if (!entries) {
          st4 = std::unexpected(entries.error());
          return;
        }
        ++listings;
      }
    });
    std::jthread a([&] { st1 = upload("/work/u1", up1); });
    std::jthread b([&] { st2 = upload("/work/u2", up2, 4096); });
    std::jthread c([&] {
      auto r = download("/work/d1");
      if (r) got1 = *r; else st3 = std::unexpected(r.error());
    });
    auto r = download("/work/d2");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    got2 = *r;
    a.join();
    b.join();
    c.join();
    done = true;
  }
  ASSERT_TRUE(st1.has_value()) << st1.error().message;
  ASSERT_TRUE(st2.has_value()) << st2.error().message;
  ASSERT_TRUE(st3.has_value()) << st3.error().message;
  ASSERT_TRUE(st4.has_value()) << st4.error().message;
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(Sha256Hex(ReadFileText(server_->HostPath("/work/u1"))), Sha256Hex(up1));
  EXPECT_EQ(Sha256Hex(ReadFileText(server_->HostPath("/work/u2"))), Sha256Hex(up2));
  EXPECT_EQ(Sha256Hex(got1), Sha256Hex(down1));
  EXPECT_EQ(Sha256Hex(got2), Sha256Hex(down2));
}

// The first request after the server stops fails with "connection lost". Every later request
// returns the same stored error at once.
TEST_F(SftpClientTest, ServerGoneFailsRequestsInsteadOfHanging) {
  server_->Stop();
  auto attrs = sftp().Stat("/work");
  ASSERT_FALSE(attrs.has_value());
  EXPECT_THAT(attrs.error().message, StartsWith("connection lost"));
  // Every later request fails the same way, at once.
  auto again = sftp().ReadDir("/work");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, attrs.error().message);
  session_.Close();
}

// Carries one connection to the server and can stop carrying it, holding both ends open like
// a network that lost its route.
class FreezableRelay {
 public:
  // Serves a single connection. The pipe lets the destructor wake the relay thread out of poll.
  explicit FreezableRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = ListenLoopback(1, port_);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  // The byte written to the pipe ends the relay loop, and the join comes before the descriptors
  // are closed.
  ~FreezableRelay() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int Port() const { return port_; }
  // The relay thread sees the flag after its next wake-up, at most 50ms later while unfrozen.
  void Freeze() { frozen_ = true; }

 private:
  // Waits for one client or for the stop signal, then connects to the target.
  void run() {
    pollfd lp[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(lp, 2, -1) <= 0 || lp[1].revents) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = ConnectLoopback(target_port_);
    char buf[65536];
    while (true) {
      // When frozen, no events are asked for and the timeout is infinite. Only the stop pipe can
      // wake the thread, and both sockets stay open but silent.
      pollfd p[3] = {{client, static_cast<short>(frozen_ ? 0 : POLLIN), 0},
                     {server, static_cast<short>(frozen_ ? 0 : POLLIN), 0},
                     {stop_[0], POLLIN, 0}};
      // The 50ms timeout while unfrozen lets a Freeze take effect even when no traffic is flowing.
      if (::poll(p, 3, frozen_ ? -1 : 50) < 0 || p[2].revents) break;
      // Data that arrived while freezing is not forwarded.
      if (frozen_) continue;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        // A hang-up is read like data: recv then returns 0, and that ends the relay.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        long n = ::recv(p[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          ended = true;
          break;
        }
        int to = i == 0 ? server : client;
        // Sends the whole chunk, looping over partial sends.
        for (long off = 0; off < n;) {
          long w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
      if (ended) break;
    }
    ::close(client);
    ::close(server);
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  // Set by the test thread and read by the relay thread.
  std::atomic<bool> frozen_ = false;
  std::thread thread_;
};

// The session runs through the relay. The first Stat proves the relay forwards traffic before it
// is frozen.
TEST_F(SftpClientTest, ServerThatStopsAnsweringFailsRequestsAfterTheReplyLimit) {
  session_.Close();
  FreezableRelay relay(server_->Port());
  mailbox_.Port = relay.Port();
  options_.sftp.reply_limit = 400ms;
  session_ = MustStart();
  server_->WriteFile("/work/big", PatternBytes(16 * 1024 * 1024));
  ASSERT_TRUE(sftp().Stat("/work/big").has_value());

  relay.Freeze();
  auto started = std::chrono::steady_clock::now();
  auto file = sftp().OpenRead("/work/big");
  ASSERT_FALSE(file.has_value());
  // The 400ms limit shows as "1 seconds" in the error.
  EXPECT_EQ(file.error().message, "connection lost: no reply from server within 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Closing does not wait for the silent server beyond its own limit.
  started = std::chrono::steady_clock::now();
  session_.Close();
  // Close is bounded by its own time limit, plus slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSessionCloseTimeLimit + 5s);
}

TEST_F(SftpClientTest, TransferCutOffMidwayFails) {
  session_.Close();
  FreezableRelay relay(server_->Port());
  mailbox_.Port = relay.Port();
  options_.sftp.reply_limit = 400ms;
  session_ = MustStart();
  auto file = sftp().Create("/work/cut");
  ASSERT_TRUE(file.has_value());
  std::size_t given = 0;
  // The source never returns 0, so only the lost connection can end ReadFrom. Freezing after 8 MiB
  // means requests are already in flight when the link goes silent.
  auto written = file->ReadFrom([&](std::span<char> buffer) -> Result<std::size_t> {
    // Freeze once the pipeline is well under way; the source never ends by itself.
    if (given > 8 * 1024 * 1024) relay.Freeze();
    std::memset(buffer.data(), 'z', buffer.size());
    given += buffer.size();
    return buffer.size();
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().message, StartsWith("connection lost"));
}

}  // namespace
}  // namespace qmx::testing
