/*
 * Sends event entries to an injected sink when one is set, or else to the systemd journal, falling
 * back to syslog when the journal call fails. Info and Error only choose the type that write
 * receives.
 */
#include "platform/event_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <string>

namespace qmx::platform {

Result<EventLog> EventLog::Open(std::string source, Sink sink) {
  // An empty source is refused, so every entry carries an identifier.
  if (source.empty()) return Fail("event source name is empty");
  return EventLog(std::move(source), std::move(sink));
}

void EventLog::write(EventType type, std::uint32_t event_id, std::string_view message) const {
  if (sink_) {
    sink_(type, event_id, message);
    return;
  }
  // Only kError maps to LOG_ERR; every other type is logged at LOG_INFO.
  const int priority = type == EventType::kError ? LOG_ERR : LOG_INFO;
  // The message is copied so that it has the terminating null that the %s formats need.
  const std::string text(message);
  int rc = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority,
                           "SYSLOG_IDENTIFIER=%s", source_.c_str(), "QMX_EVENT_ID=%u", event_id,
                           nullptr);
  if (rc < 0) {
    // No journal on this machine: the plain syslog socket, with the source in the text.
    ::syslog(LOG_DAEMON | priority, "%s: %s", source_.c_str(), text.c_str());
  }
}

void EventLog::Info(std::uint32_t event_id, std::string_view message) const {
  write(EventType::kInformation, event_id, message);
}

void EventLog::Error(std::uint32_t event_id, std::string_view message) const {
  write(EventType::kError, event_id, message);
}

}  // namespace qmx::platform
