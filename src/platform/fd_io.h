// ByteReader and ByteWriter over open file descriptors, for streaming whole files.
#pragma once

#include <string>

#include "core/byte_io.h"

namespace qmx::platform {

// Neither class owns or closes its descriptor. `name` only words the error messages
// ("read {name}: ...").
class FdReader final : public ByteReader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  int fd_;
  std::string name_;
};

class FdWriter final : public ByteWriter {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Keeps writing until every byte is out or the system reports an error.
  Result<std::size_t> Write(std::span<const char> bytes) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace qmx::platform
