/*
 * Checks the portable half of the event log: Clean's blanking and byte cuts, EventFor's id, type
 * and lines per outcome, and the 2000-byte cut of a whole text. It also checks that systemEventLog
 * hooks a source only when both Register and Open succeed. FakeSource returns preset errors,
 * counts calls and records every report.
 */
#include "eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "testplat/testplat.h"

namespace orvanta::eventlog {
namespace {

using agent::LogEntry;

// Covers C0, DEL and C1 controls, characters just outside those ranges, an embedded NUL, an
// invalid byte, and the byte-based cut that can leave half of a two-byte é.
TEST(Clean, ControlsBecomeBlanksAndLongValuesAreCut) {
  // Exactly 300 bytes is kept whole; one byte more gives 300 bytes plus the three-byte ellipsis.
  const std::string a300(300, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"gewoon", "gewoon"},
      {"regel\r\nvolgende\tkolom\x7f", "regel  volgende kolom "},
      {std::string("nul\0teken", 9), "nul teken"},
      {"C1:\u0085\u009f einde", "C1:   einde"},
      {"geen controle: \u00a0\u2028é", "geen controle: \u00a0\u2028é"},
      {"kapot \xff byte", "kapot \uFFFD byte"},
      {a300, a300},
      {a300 + "b", a300 + "…"},
      // The cut counts bytes and may split a character.
      {std::string(299, 'a') + "é", std::string(299, 'a') + "\xc3" + "…"},
  };
  // The input is streamed after a failed expectation so the failing case can be found.
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  // A cleaned line of 400 bytes with a line break in it.
  EXPECT_EQ(Clean("a\n" + std::string(398, 'b')), "a " + std::string(298, 'b') + "…");
}

// Each case gives an entry, the expected id and warning flag, and the text with lines joined by
// "\n". The cases cover every outcome, the exact comparison of Outcome and Mode ("Attended" gives
// "Wendrix"), and the Reason/Check combinations.
TEST(EventFor, IdTypeAndLinesPerOutcome) {
  struct Case {
    const char* name;
    LogEntry entry;
    uint32_t id;
    bool warning;
    std::string text;
  } cases[] = {
      {"accepted, every line",
       {.Time = "2026-12-14T09:05:03Z", .Operator = "anna", .Credential = "Sleutel 1", .Mode = "attended",
        .Outcome = "geaccepteerd", .Reason = "r", .Check = "C2", .Detail = "toelichting", .SessionID = "ERER",
        .Duration = "5m0s"},
       101, false,
       "Orvanta: een sessie op deze pc is begonnen.\n"
       "Soort: op verzoek\nWie: anna\nSleutel: Sleutel 1\nSessie: ERER\nDuur: 5m0s\nReden: r (C2)\n"
       "Toelichting: toelichting\nTijd (UTC): 2026-12-14T09:05:03Z"},
      {"refused with reason and check",
       {.Time = "t", .Mode = "attended", .Outcome = "geweigerd", .Reason = "bad_signature", .Check = "C5"},
       102, true,
       "Orvanta: een sessie op deze pc is geweigerd.\nSoort: op verzoek\nReden: bad_signature (C5)\nTijd (UTC): t"},
      {"refused without check id keeps the parentheses",
       {.Mode = "attended", .Outcome = "geweigerd", .Reason = "busy"},
       102, true, "Orvanta: een sessie op deze pc is geweigerd.\nSoort: op verzoek\nReden: busy ()"},
      {"check id without reason gives no line",
       {.Mode = "attended", .Outcome = "geweigerd", .Check = "C5"},
       102, true, "Orvanta: een sessie op deze pc is geweigerd.\nSoort: op verzoek"},
      {"privacy mode",
       {.Mode = "attended", .Outcome = "privacymodus", .Detail = "aan"},
       107, true,
       "Orvanta: privacymodus tijdens een sessie (het scherm was zwart voor de gebruiker).\nSoort: op verzoek\n"
       "Toelichting: aan"},
      {"ended, another mode",
       {.Mode = "unattended", .Outcome = "beëindigd", .Duration = "1h0m0s"},
       103, false, "Orvanta: een sessie op deze pc is beëindigd.\nSoort: Wendrix\nDuur: 1h0m0s"},
      {"outcome compared exactly",
       {.Mode = "Attended", .Outcome = "Geweigerd"},
       103, false, "Orvanta: een sessie op deze pc is beëindigd.\nSoort: Wendrix"},
      {"values cleaned",
       {.Operator = "an\tna", .Mode = "attended", .Outcome = "geaccepteerd", .Detail = "twee\r\nregels"},
       101, false,
       "Orvanta: een sessie op deze pc is begonnen.\nSoort: op verzoek\nWie: an na\nToelichting: twee  regels"},
  };
  for (const Case& c : cases) {
    // Joining by "\n" keeps the expected texts readable; the hook itself joins by "\r\n".
    const Event ev = EventFor(c.entry, "\n");
    EXPECT_EQ(ev.id, c.id) << c.name;
    EXPECT_EQ(ev.warning, c.warning) << c.name;
    EXPECT_EQ(ev.text, c.text) << c.name;
  }
}

TEST(EventFor, WholeTextCutAt2000Bytes) {
  // Seven value lines each carry 303 bytes after Clean (Reden's 803-byte pair included), so the
  // joined text passes 2000 bytes and is cut again, ending in "x…".
  const std::string v(400, 'x');
  const LogEntry e{.Time = v, .Operator = v, .Credential = v, .Mode = "attended", .Outcome = "geweigerd",
                   .Reason = v, .Check = v, .Detail = v, .SessionID = v, .Duration = v};
  const Event ev = EventFor(e, "\r\n");
  // 2000 kept bytes plus the three-byte "…".
  ASSERT_EQ(ev.text.size(), 2000 + std::string_view("…").size());
  EXPECT_TRUE(ev.text.starts_with("Orvanta: een sessie op deze pc is geweigerd.\r\nSoort: op verzoek\r\nWie: xxx"));
  EXPECT_TRUE(ev.text.ends_with("x…"));
  // Each value was cut to 300 bytes first.
  EXPECT_NE(ev.text.find("\r\nWie: " + std::string(300, 'x') + "…\r\nSleutel: "), std::string::npos);
}

// Register and Open count their calls and return the errors a case sets; Report records each event
// under mu.
class FakeSource final : public EventSource {
 public:
  Error registerErr, openErr;
  int registered = 0, opened = 0;
  struct Reported {
    uint32_t id;
    bool warning;
    std::string message;
  };
  std::mutex mu;
  std::vector<Reported> reported;

  Error Register() override {
    ++registered;
    return registerErr;
  }
  Error Open() override {
    ++opened;
    return openErr;
  }
  void Report(uint32_t id, bool warning, std::string_view message) override {
    std::lock_guard lock(mu);
    reported.push_back({id, warning, std::string(message)});
  }
};

// Register is called once in every case, and Open only after Register succeeded. An entry added
// afterwards reaches the source only when the log was hooked.
TEST(SystemEventLog, HooksOnlyARegisteredAndOpenedSource) {
  struct Case {
    const char* name;
    Error registerErr, openErr;
    bool hooked;
    int opened;
  } cases[] = {
      {"registered and opened", {}, {}, true, 1},
      {"registration refused", Error("bron in het logboek registreren mislukt (code 5)"), {}, false, 0},
      {"source not opened", {}, Error("RegisterEventSource mislukt (code 5)"), false, 1},
  };
  for (const Case& c : cases) {
    FakeClock clock{WallTime(std::chrono::seconds(1797239103))};  // 2026-12-14 09:05:03 UTC
    auto log = agent::openSessionLog("", std::make_shared<testplat::TextSink>(), clock);
    auto source = std::make_shared<FakeSource>();
    source->registerErr = c.registerErr;
    source->openErr = c.openErr;
    EXPECT_EQ(systemEventLog(*log, source), c.hooked) << c.name;
    EXPECT_EQ(source->registered, 1) << c.name;
    EXPECT_EQ(source->opened, c.opened) << c.name;
    // Added after systemEventLog in every case, so an unhooked log must accept it without
    // reporting anything.
    log->Add(LogEntry{.Operator = "anna", .Outcome = "geweigerd", .Reason = "declined", .Check = "C11"});
    if (!c.hooked) {
      EXPECT_TRUE(source->reported.empty()) << c.name;
      continue;
    }
    // The message is kSystemPrefix followed by EventFor's text joined with "\r\n"; id 102 and the
    // warning flag follow from the refused outcome.
    ASSERT_EQ(source->reported.size(), 1u);
    EXPECT_EQ(source->reported[0].id, 102u);
    EXPECT_TRUE(source->reported[0].warning);
    // The log filled in the time and the mode before the hook saw the entry.
    EXPECT_EQ(source->reported[0].message,
              "Met beheerdersrechten (B137).\r\nOrvanta: een sessie op deze pc is geweigerd.\r\nSoort: op verzoek\r\n"
              "Wie: anna\r\nReden: declined (C11)\r\nTijd (UTC): 2026-12-14T09:05:03Z");
  }
}

}  // namespace
}  // namespace orvanta::eventlog
