// The event source against Wine's registry and event-logging API. Wine keeps no event log
// that can be read back (its ReportEventW only traces), so the events' texts are tested
// natively (eventlog_test.cpp); here the registration and the calls themselves.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "eventlog/eventlog.h"

namespace orvanta::eventlog {
namespace {

const std::wstring kKey(kRegistryKey);

DWORD dword(const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey.c_str(), name, RRF_RT_REG_DWORD, nullptr, &v, &size), ERROR_SUCCESS)
      << name;
  return v;
}

class EventSourceWin : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey.c_str()); }
  void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey.c_str()); }
};

TEST_F(EventSourceWin, RegistersOnceAndReportsOnTheOpenSource) {
  std::shared_ptr<EventSource> source = NewSystemEventSource();
  ASSERT_FALSE(source->Register());
  EXPECT_EQ(dword(L"CustomSource"), 1u);
  EXPECT_EQ(dword(L"TypesSupported"), 7u);
  wchar_t file[MAX_PATH];
  DWORD type = 0, size = sizeof file;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         &type, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_STREQ(file, L"%SystemRoot%\\System32\\EventCreate.exe");

  // A second elevation finds the registration in place: nothing is written, and it counts
  // as success.
  const DWORD changed = 3;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey.c_str(), L"TypesSupported", REG_DWORD, &changed, sizeof changed),
            ERROR_SUCCESS);
  std::shared_ptr<EventSource> second = NewSystemEventSource();
  EXPECT_FALSE(second->Register());
  EXPECT_EQ(dword(L"TypesSupported"), 3u);

  ASSERT_FALSE(second->Open());
  second->Report(kEventRefused, true, "Met beheerdersrechten (B137).\r\nOrvanta: een sessie op deze pc is geweigerd.");
  second->Report(kEventAccepted, false, std::string("nul\0teken", 9));  // not written, no failure
}

}  // namespace
}  // namespace orvanta::eventlog
