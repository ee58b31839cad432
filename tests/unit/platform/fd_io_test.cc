#include "platform/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/crypt.h"

namespace qmx::platform {
namespace {

class FdIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qmx_fd_io_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The file commands stream through descriptors; this is that path end to end.
TEST_F(FdIoTest, EncryptsAndDecryptsFilesThroughDescriptors) {
  std::string plaintext(2 * kCryptChunkSize + 999, '\0');
  std::mt19937 gen(5);
  for (char& c : plaintext) c = static_cast<char>(gen());
  std::ofstream(path("plain"), std::ios::binary) << plaintext;

  int in = ::open(path("plain").c_str(), O_RDONLY);
  int out = ::open(path("enc").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  FdReader reader(in, "plain");
  FdWriter writer(out, "enc");
  Status st = EncryptData(reader, writer, "key");
  ::close(in);
  ::close(out);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(std::filesystem::file_size(path("enc")), plaintext.size() + kCryptFileOverhead);

  in = ::open(path("enc").c_str(), O_RDONLY);
  out = ::open(path("dec").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FdReader enc_reader(in, "enc");
  FdWriter dec_writer(out, "dec");
  st = DecryptData(enc_reader, std::filesystem::file_size(path("enc")), dec_writer, "key");
  ::close(in);
  ::close(out);
  ASSERT_TRUE(st) << st.error().message;
  std::ifstream back(path("dec"), std::ios::binary);
  std::string decrypted((std::istreambuf_iterator<char>(back)), {});
  EXPECT_TRUE(decrypted == plaintext);
}

TEST_F(FdIoTest, ReportsSystemErrorsWithTheName) {
  int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  char buffer[16];
  auto read = FdReader(dir_fd, "folder").Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read folder: Is a directory");

  auto written = FdWriter(dir_fd, "folder").Write(std::span<const char>(buffer, 4));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write folder: Bad file descriptor");
  ::close(dir_fd);
}

TEST_F(FdIoTest, ReadsZeroAtTheEnd) {
  std::ofstream(path("small")) << "abc";
  int fd = ::open(path("small").c_str(), O_RDONLY);
  FdReader reader(fd, "small");
  char buffer[16];
  EXPECT_EQ(reader.Read(buffer).value_or(99), 3u);
  EXPECT_EQ(reader.Read(buffer).value_or(99), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace qmx::platform
