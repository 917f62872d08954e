#pragma once
// The Windows Application event log of the LocalSystem agent: one event for every entry of
// its session log, so that the computer's owner finds sessions held with administrator
// rights among the system's own records. The texts and the choice of event are portable;
// the source itself (registration, reporting) sits behind EventSource, whose Windows form
// is in eventlog_win.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/session_log.h"
#include "base/error.h"

namespace orvanta::eventlog {

// The source and its registration under HKEY_LOCAL_MACHINE. The message file's messages
// are "%1", so each event's text is its one insertion string.
inline constexpr std::string_view kSource = "Orvanta";
inline constexpr std::wstring_view kRegistryKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Orvanta";
inline constexpr uint32_t kCustomSource = 1;
inline constexpr std::wstring_view kMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";  // expandable
inline constexpr uint32_t kTypesSupported = 7;  // error, warning, information

inline constexpr uint32_t kEventAccepted = 101;
inline constexpr uint32_t kEventRefused = 102;  // also the service process's warnings
inline constexpr uint32_t kEventEnded = 103;
inline constexpr uint32_t kEventPrivacy = 107;

// Every event of the LocalSystem agent begins with this line.
inline constexpr std::string_view kSystemPrefix = "Met beheerdersrechten (B137).\r\n";

inline constexpr size_t kMaxValueBytes = 300;
inline constexpr size_t kMaxTextBytes = 2000;

// One value made safe for an event line: every control character (U+0000 to U+001F,
// U+007F to U+009F) becomes a blank, and a result longer than 300 bytes keeps its first
// 300 bytes followed by "…". An invalid UTF-8 byte becomes U+FFFD.
std::string Clean(std::string_view value);

struct Event {
  uint32_t id = 0;
  bool warning = false;
  std::string text;  // UTF-8; never ends in a line break
};

// The event for one session-log entry, lines joined by nl; nothing is written.
Event EventFor(const agent::LogEntry& entry, std::string_view nl);

// The system's event log as the LocalSystem agent and the service process use it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Registers kSource in the Application log with the values above. A registration that
  // exists already is left as it is and counts as success.
  virtual Error Register() = 0;
  // Opens kSource on the local computer for reporting; it stays open for the process.
  virtual Error Open() = 0;
  // Reports one event with category 0, message as its one insertion string and no data.
  // Failures are ignored.
  virtual void Report(uint32_t id, bool warning, std::string_view message) = 0;
};

#ifdef _WIN32
// The Windows event log.
std::shared_ptr<EventSource> NewSystemEventSource();
#endif

// Turns one entry into one event on source.
void eventLogHook(EventSource& source, const agent::LogEntry& entry);

// Registers and opens source and makes eventLogHook the log's hook. When registering or
// opening fails nothing is hooked (and false is returned): the agent runs on without
// events.
bool systemEventLog(agent::SessionLog& log, std::shared_ptr<EventSource> source);

}  // namespace orvanta::eventlog
