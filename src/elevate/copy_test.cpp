/*
 * Table tests for copyName's accepted names and fallbacks and for checkIn's folder comparison and
 * reparse refusals. The reparse test is a set lookup, so each case picks exactly which paths count
 * as links.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "elevate/copy.h"

namespace orvanta::elevate {
namespace {

TEST(Copy, CopyName) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {R"(C:\Users\u\Downloads\orvanta-abcde12345 (2).exe)", "orvanta-abcde12345 (2).exe"},
      {R"(C:\Users\u\Downloads\ORVANTA.EXE)", "ORVANTA.EXE"},
      {"D:/tools/agent.Exe", "agent.Exe"},
      {"agent.exe", "agent.exe"},
      {R"(C:\x\hulp ü.exe)", "hulp ü.exe"},
      {R"(C:\x\agent.exe.txt)", "Orvanta.exe"},
      {R"(C:\x\agent)", "Orvanta.exe"},
      {R"(C:\x\agent.ex)", "Orvanta.exe"},
      {R"(C:\x\a"b.exe)", "Orvanta.exe"},
      {R"(C:\x\a%PATH%.exe)", "Orvanta.exe"},
      {R"(C:\x\a<b.exe)", "Orvanta.exe"},
      {R"(C:\x\a|b.exe)", "Orvanta.exe"},
      {R"(C:\x\a*b.exe)", "Orvanta.exe"},
      {R"(C:\x\a?b.exe)", "Orvanta.exe"},
      {"C:\\x\\a\tb.exe", "Orvanta.exe"},
      {"C:\\x\\a\xe2\x80\x8b" "b.exe", "Orvanta.exe"},  // U+200B, a format character
      {"C:\\x\\a\xff.exe", "Orvanta.exe"},               // not UTF-8
      {R"(C:\x\)" + std::string(116, 'a') + ".exe", std::string(116, 'a') + ".exe"},
      {R"(C:\x\)" + std::string(117, 'a') + ".exe", "Orvanta.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(copyName(c.path), c.want);
  }
}

TEST(Copy, CheckIn) {
  const std::string dir = R"(C:\Program Files\Orvanta-verhoogd-0123456789abcdef)";
  std::set<std::string> reparse;
  const auto isReparse = [&](const std::string& p) { return reparse.count(p) > 0; };
  struct Case {
    std::string exe, want;
  } cases[] = {
      {dir + R"(\orvanta.exe)", ""},
      {R"(c:\PROGRAM FILES\orvanta-VERHOOGD-0123456789ABCDEF\orvanta.exe)", ""},
      {R"(C:/Program Files/Orvanta-verhoogd-0123456789abcdef/./orvanta.exe)", ""},
      {dir + R"(\sub\..\orvanta.exe)", ""},
      {dir + R"(\sub\orvanta.exe)", "draait niet uit " + dir},
      {R"(C:\Program Files\orvanta.exe)", "draait niet uit " + dir},
      {dir + R"(x\orvanta.exe)", "draait niet uit " + dir},
      {"orvanta.exe", "draait niet uit " + dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(checkIn(c.exe, dir, isReparse).text(), c.want);
  }
  // The set holds the folder exactly as passed, so only that string counts as a link.
  reparse = {dir};
  EXPECT_EQ(checkIn(dir + R"(\a.exe)", dir, isReparse).text(), "de map of de exe is een koppeling");
  reparse = {dir + R"(\a.exe)"};
  EXPECT_EQ(checkIn(dir + R"(\a.exe)", dir, isReparse).text(), "de map of de exe is een koppeling");
}

}  // namespace
}  // namespace orvanta::elevate
