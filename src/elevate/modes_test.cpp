/*
 * Tests the elevation modes with tables of cases: argument parsing by result and error text,
 * dispatch by exit code with recording runners, id making by form and distinctness, and the
 * command-line builders by reading their output back. readCommandLine reads a line as Windows
 * splits it, so quoting is checked by round trip.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "elevate/cmdline.h"
#include "elevate/modes.h"

namespace orvanta::elevate {
namespace {

// An empty want means success with that session; upper-case hex, a wrong length or a sign in the
// session each fail.
TEST(Modes, ParseArgsAndSession) {
  const std::string id = "0123456789abcdef";
  struct Case {
    std::string mode;
    std::vector<std::string> args;
    std::string want;  // "" for success
    uint32_t session;
  } cases[] = {
      {"dienst", {id, "42"}, "", 42},
      {"dienst", {id, "65535"}, "", 65535},
      {"dienst", {id, "00001"}, "", 1},
      {"dienst", {id, "00042"}, "", 42},
      {"dienst", {id}, "ongeldige argumenten voor de dienst", 0},
      {"dienst", {id, "1", "x"}, "ongeldige argumenten voor de dienst", 0},
      {"dienst", {id.substr(1), "1"}, "ongeldige argumenten voor de dienst", 0},
      {"dienst", {id + "0", "1"}, "ongeldige argumenten voor de dienst", 0},
      {"dienst", {"0123456789ABCDEF", "1"}, "ongeldige argumenten voor de dienst", 0},
      {"dienst", {id, "0"}, "ongeldig sessienummer", 0},
      {"dienst", {id, "65536"}, "ongeldig sessienummer", 0},
      {"dienst", {id, "000001"}, "ongeldig sessienummer", 0},
      {"dienst", {id, "+1"}, "ongeldig sessienummer", 0},
      {"dienst", {id, "-1"}, "ongeldig sessienummer", 0},
      {"dienst", {id, ""}, "ongeldig sessienummer", 0},
      {"dienst", {id, " 1"}, "ongeldig sessienummer", 0},
      {"systeem", {id}, "", 0},
      {"systeem", {}, "ongeldige argumenten voor de agent als SYSTEM", 0},
      {"systeem", {id, id}, "ongeldige argumenten voor de agent als SYSTEM", 0},
      {"systeem", {"0123456789abcdeg"}, "ongeldige argumenten voor de agent als SYSTEM", 0},
      {"verhoog", {id}, "onbekende modus", 0},
      {"Dienst", {id, "1"}, "onbekende modus", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + (c.args.empty() ? "" : c.args.back()));
    Result<ModeArgs> r = ParseArgs(c.mode, c.args);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->id, id);
      EXPECT_EQ(r->session, c.session);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST(Modes, SpecialModeDispatchAndExitCodes) {
  std::vector<std::string> serviceArgs;
  int elevated = 0;
  // The elevated runner counts its calls; the service runner keeps the arguments it got and
  // returns 0 or 2 by whether they parse.
  const ModeRunners run{[&] { ++elevated; return 0; },
                        [&](std::span<const std::string> a) {
                          serviceArgs.assign(a.begin(), a.end());
                          return ParseArgs("dienst", a) ? 0 : 2;
                        }};
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
  } cases[] = {
      {{"agent.exe"}, std::nullopt},
      {{}, std::nullopt},
      {{"agent.exe", "systeem", "0123456789abcdef"}, std::nullopt},
      {{"agent.exe", "Verhoog"}, std::nullopt},
      {{"agent.exe", "DIENST", "0123456789abcdef", "1"}, std::nullopt},
      {{"agent.exe", "anders"}, std::nullopt},
      {{"agent.exe", "verhoog"}, 0},
      {{"agent.exe", "verhoog", "meer", "argumenten"}, 0},
      {{"agent.exe", "dienst", "0123456789abcdef", "7"}, 0},
      {{"agent.exe", "dienst", "0123456789abcdef"}, 2},
      {{"agent.exe", "dienst"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "-");
    EXPECT_EQ(RunSpecialMode(c.args, run), c.code);
  }
  // Only the two lower-case verhoog rows reach that runner, whatever follows them; Verhoog and
  // systeem fall through to nullopt.
  EXPECT_EQ(elevated, 2);
  EXPECT_EQ(serviceArgs, (std::vector<std::string>{}));  // the last "dienst" had none
}

// Twenty ids of the ValidID form; with 64 random bits each, a repeat points at the random source.
TEST(Modes, NewIDIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> id = NewID();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(ValidID(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// CommandLineToArgvW's reading: the program part runs to the next quotation mark when
// it starts with one (no escapes), else to a blank or tab; later arguments use the
// backslash rules.
std::vector<std::string> readCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string prog;
  // A leading quote makes the program part run to the next quote with backslashes kept, so a
  // trailing backslash there stays literal.
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') prog += s[i++];
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') prog += s[i++];
  }
  out.push_back(prog);
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      // Blanks end an argument only outside quotes, and quoting may switch within one word: a"b c"
      // reads as ab c.
      if (!quoted && (s[i] == ' ' || s[i] == '\t')) break;
      if (s[i] == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        // n backslashes before a quote give n/2 backslashes; an odd n also makes the quote
        // literal, an even n leaves it to toggle quoting, so three and a quote give one backslash
        // and a quote.
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          // Backslashes not before a quote are all literal, so a UNC or plain path reads as
          // written.
          arg.append(n, '\\');
        }
        continue;
      }
      if (s[i] == '"') {
        // Inside quotes a doubled quote gives one literal quote.
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += s[i++];
    }
    // A word made only of quotes is still pushed, as an empty string.
    out.push_back(arg);
  }
  return out;
}

TEST(CommandLine, QuotingRoundTrip) {
  const std::string id = "0123456789abcdef";
  const std::vector<std::string> programs = {
      R"(C:\Program Files\Orvanta-verhoogd-0123456789abcdef\orvanta-abcde12345 (2).exe)",
      R"(C:\Programs\Orvanta.exe)",
      R"(C:\dir with blank\)",  // a trailing backslash stays one in the program part
      R"(C:\tab	here\a.exe)",
      "",
  };
  for (const std::string& p : programs) {
    SCOPED_TRACE(p);
    Result<std::string> line = ServiceCommandLine(p, id, 65535);
    ASSERT_TRUE(line.has_value());
    // The program comes back whole despite blanks, a tab, a trailing backslash or an empty path.
    EXPECT_EQ(readCommandLine(*line), (std::vector<std::string>{p, "dienst", id, "65535"}));
    line = SystemCommandLine(p, id);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(readCommandLine(*line), (std::vector<std::string>{p, "systeem", id}));
  }
  // A program with no blank or tab is written bare.
  EXPECT_EQ(*SystemCommandLine(R"(C:\a\b.exe)", id), R"(C:\a\b.exe systeem 0123456789abcdef)");
  // The program part has no escapes, so a quote in it cannot be written.
  EXPECT_FALSE(QuoteProgram(R"(C:\a"b.exe)").has_value());

  for (const std::string& a : {std::string(R"(a b)"), std::string(R"(a\"b)"), std::string(R"(end\)"),
                               std::string(R"(x y\\)"), std::string(""), std::string("\"\""),
                               std::string(R"(\\server\share\)"), std::string(R"(plain\path)")}) {
    SCOPED_TRACE(a);
    // The trailing z checks where the quoted word ends: a single backslash before its closing
    // quote would make that quote literal and swallow z.
    EXPECT_EQ(readCommandLine("p.exe " + QuoteArg(a) + " z"), (std::vector<std::string>{"p.exe", a, "z"}));
  }
}

}  // namespace
}  // namespace orvanta::elevate
