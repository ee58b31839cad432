// Byte sources and sinks that stream large data without holding it: files, pipes, memory.
#pragma once

#include <cstddef>
#include <span>

#include "core/result.h"

namespace qmx {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buffer.size() bytes and returns how many came; 0 only at the end of the input.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes the bytes and returns how many the sink took; fewer than given only when the sink
  // is full without an error of its own.
  virtual Result<std::size_t> Write(std::span<const char> bytes) = 0;
};

}  // namespace qmx
