// The system's event log. On this platform the entries go to the journal (syslog when no
// journal runs) with the source as their identifier and the event id as a field of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qmx::platform {

enum class EventType { kInformation, kError };

class EventLog {
 public:
  using Sink = std::function<void(EventType, std::uint32_t event_id, std::string_view message)>;

  // Opens the log under the source name; entries go to `sink` when one is given (tests).
  static Result<EventLog> Open(std::string source, Sink sink = {});

  void Info(std::uint32_t event_id, std::string_view message) const;
  void Error(std::uint32_t event_id, std::string_view message) const;
  const std::string& Source() const { return source_; }

 private:
  EventLog(std::string source, Sink sink) : source_(std::move(source)), sink_(std::move(sink)) {}
  void write(EventType type, std::uint32_t event_id, std::string_view message) const;

  std::string source_;
  Sink sink_;
};

}  // namespace qmx::platform
