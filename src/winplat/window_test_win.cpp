// The agent's windows as a person uses them, driven through the probes. One window thread
// per process: every test here shares it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "winplat/ui_testing.h"
#include "winplat/ui_win.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (real time, up to ten seconds) for cond.
template <typename F>
bool eventually(F cond) {
  // Polls every 10 ms for 1000 rounds, so a condition that never holds costs about ten seconds of
  // real time before false. The window thread updates its controls asynchronously, so every check
  // on them goes through here.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Reads at most 4095 UTF-16 units into a zeroed buffer, so the text is always terminated, then
// converts it to UTF-8 to compare with the test's literals.
std::string textOf(HWND hwnd) {
  wchar_t buf[4096] = {};
  GetWindowTextW(hwnd, buf, 4096);
  return Utf8(reinterpret_cast<const char16_t*>(buf));
}

// A child of the main window by control id; an id without a control gives a null handle, which
// reads as an empty string.
std::string itemText(int id) { return textOf(GetDlgItem(Handles().main, id)); }

class Window : public testing::Test {
 protected:
  // A function-local static, so the suite setup and every test reach the same bridge, built on the
  // shared window model and native layer.
  static UiBridge& bridge() {
    static UiBridge b(WindowModel(), WindowNative());
    return b;
  }
  // Starts the window once for all tests of the fixture and expects a false (zero) result; an
  // assertion failure here stops the suite's setup.
  static void SetUpTestSuite() { ASSERT_FALSE(bridge().StartUI(false)); }
};

TEST_F(Window, ShowsTheCheckCode) {
  EXPECT_EQ(ov_ui_visible(), 1);
  bridge().CheckCode("123456");
  // The headline is written on the window thread, so it is polled; the six digits are expected
  // split into two groups of three. On failure the streamed text shows what it held.
  EXPECT_TRUE(eventually([] { return itemText(kIdHeadline) == "123 456"; })) << itemText(kIdHeadline);
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(Handles().main, kIdHeadline)));
  EXPECT_EQ(itemText(kIdTitle), "KESTAMIR · hulp op afstand");
  EXPECT_EQ(textOf(Handles().main), "Orvanta · KESTAMIR");
}

TEST_F(Window, ConsentIsAnsweredByItsButtons) {
  struct Case {
    int which;
    agent::ConsentResult want;
  };
  // Each case opens a fresh consent question, clicks one button and checks the answer: button 1
  // gives allowed, button 2 refused.
  for (const Case& c : {Case{1, agent::kConsentAllowed}, Case{2, agent::kConsentRefused}}) {
    // Consent blocks until it is answered, so it runs on its own thread while this one drives the
    // window; the 180 s countdown outlasts the test.
    auto asked = std::async(std::launch::async, [] {
      return bridge().Consent(std::stop_token(), "Ans", "Helpdesk", seconds(180));
    });
    ASSERT_TRUE(eventually([] { return IsWindowVisible(GetDlgItem(Handles().main, kIdFirst)) != 0; }));
    EXPECT_EQ(itemText(kIdFirst), "Toestaan");
    EXPECT_EQ(itemText(kIdSecond), "Weigeren");
    // Waits until the countdown line has been filled in by the window's one-second timer.
    EXPECT_TRUE(eventually([] { return itemText(kIdCountdown).find("seconden geweigerd.") != std::string::npos; }));
    // Enter presses "Weigeren": the window names it as its default button.
    EXPECT_EQ(SendMessageW(Handles().main, WM_USER, 0, 0), 0x534B006A);
    // Clicks the case's button through the probe; the answer must then arrive within ten seconds.
    ov_ui_click(c.which);
    // wait_for instead of get, so a hung answer fails the test after ten seconds instead of
    // blocking it.
    ASSERT_EQ(asked.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(asked.get(), c.want);
    // Once answered, the buttons are hidden again, so the next case starts from the layout without
    // a question.
    EXPECT_TRUE(eventually([] { return !IsWindowVisible(GetDlgItem(Handles().main, kIdFirst)); }));
  }
}

TEST_F(Window, TheCloseBoxRefusesConsentAndKeepsTheWindow) {
  auto asked = std::async(std::launch::async, [] {
    return bridge().Consent(std::stop_token(), "Ans", "Helpdesk", seconds(180));
  });
  // Waits on the model's mode, not on the controls, so the close arrives while the question is
  // still pending.
  ASSERT_TRUE(WaitForMode(WindowModel(), kModeConsent));
  // WM_CLOSE reaches ov_ui_wndproc, which only tells the model; the window is not destroyed, as
  // the visibility check below shows.
  PostMessageW(Handles().main, WM_CLOSE, 0, 0);
  ASSERT_EQ(asked.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(asked.get(), agent::kConsentRefused);
  EXPECT_EQ(ov_ui_visible(), 1);
  // After the refusal the model falls back to its waiting mode.
  EXPECT_EQ(WindowModel().mode(), kModeWaiting);
}

TEST_F(Window, RetryMode) {
  auto again = std::async(std::launch::async, [] { return bridge().Retry("Opnieuw?"); });
  // The probe reads 1 while the retry question is up; after the click it reads 2.
  ASSERT_TRUE(eventually([] { return ov_ui_is_retry() == 1; }));
  EXPECT_TRUE(eventually([] { return itemText(kIdFirst) == "Opnieuw proberen"; }));
  // The default-button query answers with a different value here than during the consent question.
  EXPECT_EQ(SendMessageW(Handles().main, WM_USER, 0, 0), 0x534B0069);
  ov_ui_click(1);
  ASSERT_EQ(again.wait_for(seconds(10)), std::future_status::ready);
  // Button 1 answers the retry question with true.
  EXPECT_TRUE(again.get());
  EXPECT_EQ(ov_ui_is_retry(), 2);
}

TEST_F(Window, ChatRoundTrip) {
  bridge().SessionStarted("Ans", "Helpdesk");
  bridge().ChatStart("Ans van Helpdesk");
  // The chat window is made by the window thread at start-up, so its handle exists before any chat
  // is started.
  HWND chat = Handles().chat;
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(eventually([&] { return textOf(chat) == "Chat met Ans van Helpdesk"; })) << textOf(chat);
  // Starting a chat only titles its window; it stays hidden until a message arrives.
  EXPECT_EQ(ov_chat_visible(), 0);
  bridge().ChatShow("hallo\nwereld");
  ASSERT_TRUE(eventually([] { return ov_chat_visible() == 1; }));
  HWND history = GetDlgItem(chat, kIdChatHistory);
  // The message's "\n" comes out as "\r\n" in the history, under the sender's label.
  EXPECT_EQ(textOf(history), "Ans van Helpdesk:\r\nhallo\r\nwereld");

  // Acts as the user sending text: it must reach ChatInput, be appended after a blank line with
  // the user's prefix, and leave the input box empty.
  ov_chat_submit(L"dag Ans");
  // Never stopped, so PopFor returns only with an item or after its ten-second timeout.
  std::stop_source never;
  EXPECT_EQ(bridge().ChatInput()->PopFor(never.get_token(), seconds(10)), "dag Ans");
  EXPECT_TRUE(eventually([&] { return textOf(history) == "Ans van Helpdesk:\r\nhallo\r\nwereld\r\n\r\nU: dag Ans"; }))
      << textOf(history);
  EXPECT_EQ(textOf(GetDlgItem(chat, kIdChatInput)), "");

  // Closing hides the window; the next message shows it again.
  PostMessageW(chat, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([] { return ov_chat_visible() == 0; }));
  // The window was only hidden, so the same handle shows again for the next message.
  bridge().ChatShow("nog iets");
  EXPECT_TRUE(eventually([] { return ov_chat_visible() == 1; }));

  // ChatStop hides the chat and SessionEnded leaves the model out of the session for the tests
  // that follow.
  bridge().ChatStop();
  EXPECT_TRUE(eventually([] { return ov_chat_visible() == 0; }));
  bridge().SessionEnded("klaar");
}

TEST_F(Window, TheSessionBarEndsTheSessionOnClose) {
  bridge().SessionStarted("Ans", "Helpdesk");
  // The session bar is a popup without a caption; the style changes only when the posted layout
  // has run.
  ASSERT_TRUE(eventually([] { return (GetWindowLongPtrW(Handles().main, GWL_STYLE) & WS_POPUP) != 0; }));
  EXPECT_TRUE(eventually([] { return itemText(kIdBody).rfind("Ans van Helpdesk kijkt mee", 0) == 0; }))
      << itemText(kIdBody);
  EXPECT_EQ(itemText(kIdFirst), "Beëindigen");
  RECT client{};
  GetClientRect(Handles().main, &client);
  // The bar's client width is 700 scaled to the window's DPI.
  EXPECT_EQ(client.right, Scale(700, Handles().dpi));  // the clipboard is shared
  // Closing the bar does not end the session itself: it queues an end request that the session
  // side must read.
  PostMessageW(Handles().main, WM_CLOSE, 0, 0);
  std::stop_source never;
  EXPECT_TRUE(bridge().EndRequests()->PopFor(never.get_token(), seconds(10)));
  bridge().SessionEnded("einde");
  EXPECT_TRUE(eventually([] {
    return itemText(kIdBody) == "De sessie is beëindigd (einde). KESTAMIR kan niet meer meekijken.";
  }));
  // After the session ends the window is a captioned dialog again, with a close button.
  EXPECT_TRUE(eventually([] { return (GetWindowLongPtrW(Handles().main, GWL_STYLE) & WS_CAPTION) == WS_CAPTION; }));
  EXPECT_EQ(itemText(kIdSecond), "Sluiten");
}

TEST_F(Window, SnapshotIsABitmapOfTheWindow) {
  bridge().CheckCode("123456");
  ASSERT_TRUE(eventually([] { return itemText(kIdHeadline) == "123 456"; }));
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  // A fixed name in the user's temp folder, overwritten by each run.
  const std::wstring path = std::wstring(dir) + L"orvanta-venster.bmp";
  // The probe reports success as 0.
  ASSERT_EQ(ov_ui_snapshot(path.c_str()), 0);
  RECT r{};
  GetWindowRect(Handles().main, &r);
  const long w = r.right - r.left, h = r.bottom - r.top;
  // A 24-bit BMP pads each row to a multiple of 4 bytes: a width of 101 gives 303 bytes, and (303
  // + 3) / 4 * 4 = 304.
  const long row = (w * 3 + 3) / 4 * 4;
  std::ifstream f(std::filesystem::path(path), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // 54 bytes are the 14-byte file header and the 40-byte info header; a 24-bit picture has no
  // palette.
  ASSERT_EQ(long(bytes.size()), 54 + row * h);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  // Reads a little-endian 32-bit field: file size at 2, pixel data offset at 10, width at 18,
  // height at 22.
  const auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  EXPECT_EQ(u32(2), bytes.size());
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(long(u32(18)), w);
  EXPECT_EQ(long(u32(22)), h);
  // The picture shows the window: the orange strip at the top of its client area, white
  // below. (Wine paints only the client area, at the picture's origin, without the frame
  // and the controls; Windows paints all of it, the client area offset by the frame.)
  RECT client{};
  GetClientRect(Handles().main, &client);
  POINT origin{0, 0};
  ClientToScreen(Handles().main, &origin);
  const auto pixel = [&](long x, long y) {  // rows bottom-up, BGR; as 0x00BBGGRR
    // Rows are stored bottom-up, so row y from the top is at h - 1 - y: for h = 300, y = 0 is the
    // last row, at 54 + 299 * row.
    const size_t at = 54 + size_t(h - 1 - y) * row + size_t(x) * 3;
    return uint32_t(uint8_t(bytes[at])) << 16 | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint8_t(bytes[at + 2]);
  };
  bool strip = false;
  // Scans down from the picture's top through the frame's height (window top to client top) plus
  // the 3-pixel strip at x = w - 10, so the strip is found with or without the frame; the colour
  // is kStripColour's value.
  for (long y = 0; y < origin.y - r.top + Scale(3, Handles().dpi) && !strip; ++y) strip = pixel(w - 10, y) == 0x09A4F4u;
  EXPECT_TRUE(strip);
  // Thirty rows above the bottom must show the white background.
  EXPECT_EQ(pixel(w - 10, h - 30), 0xFFFFFFu);
  std::printf("snapshot: %ls (%ld x %ld)\n", path.c_str(), w, h);
}

TEST_F(Window, TheElevationButtonAsksForElevation) {
  bridge().Finished("");
  // The queue the elevation button's click must feed; null would mean elevation could not be
  // offered.
  agent::Request* elevate = bridge().EnableElevate();
  ASSERT_NE(elevate, nullptr);
  bridge().CheckCode("654321");
  ASSERT_TRUE(eventually([] { return IsWindowVisible(GetDlgItem(Handles().main, kIdElevate)) != 0; }));
  EXPECT_EQ(itemText(kIdElevate), "Beheerdersrechten geven");
  ov_ui_click_elevate();
  std::stop_source never;
  // ov_ui_click_elevate must post one request to that queue within ten seconds.
  EXPECT_TRUE(elevate->PopFor(never.get_token(), seconds(10)));
}

TEST_F(Window, ADpiChangeMakesFontsAndLayoutAgain) {
  const auto titleHeight = [] {
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(Handles().main, kIdTitle), WM_GETFONT, 0, 0));
    LOGFONTW lf{};
    GetObjectW(font, sizeof lf, &lf);
    return lf.lfHeight;
  };
  const auto change = [](int dpi) {
    // The suggested window rectangle that WM_DPICHANGED carries, 476 x 339 scaled to the new DPI.
    RECT r{100, 100, 100 + Scale(476, dpi), 100 + Scale(339, dpi)};
    SendMessageW(Handles().main, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
  };
  const int before = Handles().dpi;
  // SendMessageW from another thread waits until the window thread has handled the message, so
  // fonts and layout are ready on return.
  change(144);
  // ov_ui_font asks for -Scale(17, dpi); at 144 DPI (17 x 1.5 = 25.5) the test expects 26,
  // negative meaning character height.
  EXPECT_EQ(titleHeight(), -26);
  RECT client{};
  GetClientRect(Handles().main, &client);
  EXPECT_EQ(client.right, 690);
  // Wine keeps the frame at the system's DPI while the window is sized for a frame at
  // 144 DPI, so the client area comes out a few pixels taller there.
  EXPECT_GE(client.bottom, 450);
  // Restores the starting DPI so later tests measure with the same fonts.
  change(before);
  EXPECT_EQ(titleHeight(), -Scale(17, before));
}

// Names of the longest allowed length (64 characters), of wide letters: words with spaces
// between them, or one word.
std::string longName(const char* word, const char* space = " ") {
  // Repeats the word, joined by space, until at least 64 bytes, then cuts at 64, possibly
  // mid-word: an 8-letter word with one space grows 8, 17, ... 62, 71 and ends in a space and one
  // letter.
  std::string s;
  while (s.size() < 64) s += s.empty() ? word : std::string(space) + word;
  return s.substr(0, 64);
}

std::u16string withoutLineFeeds(std::u16string s) {
  // Removing LF lets the body be compared whatever lines ov_ui_wrap broke it into.
  std::erase(s, u'\n');
  return s;
}

// Every text of the main window is whole at 96, 144 and 192 DPI on a screen of 1024 x 768,
// as a static control of its box draws it, and the window fits the screen: the worst
// names in the consent question and every state of the bar. The texts are the ones given,
// only broken into lines.
TEST(WindowTexts, AreWholeAtEveryDpi) {
  const std::string name = longName("Wolfgang"), org = longName("Mondriaan");
  const std::string word = longName("Wolfgang", ""), wordOrg = longName("Mondriaan", "");
  // A note of the longest allowed length, of a wide letter.
  const std::u16string note(kNoteMax, u'W');
  const Rect screen{0, 0, 1024, 768};
  struct Case {
    const char* what;
    std::string name, org;
    bool clip, chat, elevate;
    std::u16string note;
  };
  const Case cases[] = {
      {"short names", "Ans", "Helpdesk", false, false, false, u""},
      {"usual names", "Jan de Vries", "Computerhulp Nederland B.V.", true, true, false, u""},
      {"longest names", name, org, false, false, false, u""},
      {"longest, clipboard", name, org, true, false, false, u""},
      {"longest, every button", name, org, true, true, true, u""},
      {"longest, a long note", name, org, true, true, true, note},
      {"one-word names", word, wordOrg, false, false, false, u""},
      {"one-word names, every button", word, wordOrg, true, true, true, u""},
      {"one-word names, a long note", word, wordOrg, true, false, false, note},
  };
  // The font index per control, matching ov_ui_font: title 0, headline 1, countdown 3, all others
  // 2.
  const auto font = [](int id) { return id == kIdTitle ? 0 : id == kIdHeadline ? 1 : id == kIdCountdown ? 3 : 2; };
  for (int dpi : {96, 144, 192}) {
    for (const Case& c : cases) {
      for (int mode : {kModeConsent, kModeSession}) {
        SCOPED_TRACE(testing::Message() << c.what << " at " << dpi << " DPI, mode " << mode);
        // A fresh model on a fake clock for each case, with no window: only the wrap hook is set,
        // so Arrange can measure text and nothing is posted.
        FakeClock clock;
        UiModel model(clock);
        model.SetHooks({nullptr, nullptr, nullptr, ov_ui_wrap});
        std::future<int> asked;
        std::u16string body;
        if (mode == kModeConsent) {
          body = Wstr(WindowConsentText(c.name, c.org));
          // Prompt blocks until answered, so it runs on its own thread; the body is captured by
          // value.
          asked = std::async(std::launch::async, [&model, body] { return model.Prompt(kModeConsent, body, 180); });
          ASSERT_TRUE(WaitForMode(model, kModeConsent));
        } else {
          const std::u16string label = Wstr(c.name + " van " + c.org);
          model.ClipShared(c.clip);
          model.ElevateEnable(c.elevate);
          if (c.chat) model.ChatStart(u"Chat");
          model.Session(label);
          // A hundred hours of session time makes the elapsed time its widest.
          clock.Advance(std::chrono::hours(100));  // the widest time
          if (!c.note.empty()) model.Note(c.note);
          // The expected line from the same inputs; 100 * 3600 * 1000 ms is the same hundred
          // hours.
          body = SessionLine(label, 100 * 3600 * 1000LL, c.note, c.clip);
        }
        // Arranged with no current client size and the room left by the fake screen's frame.
        const WindowPlan p = model.Arrange(dpi, 0, 0, ov_ui_room(screen, dpi));
        RECT window{0, 0, p.clientW, p.clientH};
        const bool bar = mode == kModeSession;
        // Adds the frame of the mode's style to the client size to get the outer size that must
        // fit the screen.
        ASSERT_TRUE(AdjustWindowRectExForDpi(&window, bar ? kBarStyle : kDialogStyle, FALSE, bar ? kBarExStyle : 0, dpi));
        EXPECT_LE(window.right - window.left, screen.w) << "client " << p.clientW << " x " << p.clientH;
        EXPECT_LE(window.bottom - window.top, screen.h) << "client " << p.clientW << " x " << p.clientH;
        std::vector<Rect> boxes;
        for (const ControlPlan& ctl : p.controls) {
          if (!ctl.visible) continue;
          EXPECT_LE(ctl.box.x + ctl.box.w, p.clientW) << "control " << ctl.id;
          EXPECT_LE(ctl.box.y + ctl.box.h, p.clientH) << "control " << ctl.id;
          for (const Rect& o : boxes) {
            // Two boxes are apart when one lies wholly left of, right of, above or below the
            // other.
            const bool apart = ctl.box.x + ctl.box.w <= o.x || o.x + o.w <= ctl.box.x || ctl.box.y + ctl.box.h <= o.y ||
                               o.y + o.h <= ctl.box.y;
            EXPECT_TRUE(apart) << "control " << ctl.id << " overlaps another";
          }
          boxes.push_back(ctl.box);
          if (ctl.id == kIdBody) {
            EXPECT_EQ(withoutLineFeeds(*ctl.text), withoutLineFeeds(body));
          }
          // Buttons and controls without text are not measured.
          if (!ctl.text || ctl.id == kIdFirst || ctl.id == kIdSecond || ctl.id == kIdChat || ctl.id == kIdElevate) continue;
          // Measured as a static control draws it, wrapped at the box's width.
          const SIZE need = ov_ui_measure(*ctl.text, font(ctl.id), ctl.box.w, dpi);
          EXPECT_LE(need.cx, ctl.box.w) << "control " << ctl.id << ": " << Utf8(*ctl.text);
          EXPECT_LE(need.cy, ctl.box.h) << "control " << ctl.id << ": " << Utf8(*ctl.text);
        }
        if (mode == kModeConsent) {
          // The body ends above the countdown, which ends above the buttons.
          const auto box = [&](int id) {
            for (const ControlPlan& ctl : p.controls)
              if (ctl.id == id) return ctl.box;
            return Rect{};
          };
          EXPECT_LE(box(kIdBody).y + box(kIdBody).h, box(kIdCountdown).y);
          EXPECT_LE(box(kIdCountdown).y + box(kIdCountdown).h, box(kIdFirst).y);
          // Answers the prompt so its thread ends before the model goes out of scope.
          model.Answer(kAnswerNo);
          EXPECT_EQ(asked.get(), kAnswerNo);
        }
      }
    }
  }
}

// The same on the real window: its body control, drawn with its own font, holds the
// whole consent text of the longest names and the bar's line with a long note, and the
// window stands inside the work area of its monitor.
TEST_F(Window, TheLongestTextsAreWholeInTheWindow) {
  // Draws the control's text with the control's own font in DT_CALCRECT mode at its width; n > 0
  // keeps an empty control from passing.
  const auto whole = [](int id) {
    HWND ctl = GetDlgItem(Handles().main, id);
    RECT box{};
    GetClientRect(ctl, &box);
    wchar_t text[4096] = {};
    const int n = GetWindowTextW(ctl, text, 4096);
    HDC dc = GetDC(ctl);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(ctl, WM_GETFONT, 0, 0)));
    RECT need{0, 0, box.right, 0};
    DrawTextW(dc, text, n, &need, kStaticText | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(ctl, dc);
    return need.right <= box.right && need.bottom <= box.bottom && n > 0;
  };
  const auto inside = [] {
    RECT r{};
    GetWindowRect(Handles().main, &r);
    const Rect work = WorkArea(Handles().main);
    return r.left >= work.x && r.top >= work.y && r.right <= work.x + work.w && r.bottom <= work.y + work.h;
  };
  for (const char* space : {" ", ""}) {
    SCOPED_TRACE(*space ? "words" : "one word");
    const std::string name = longName("Wolfgang", space), org = longName("Mondriaan", space);
    // Captures name and org by reference; the future is waited on before the loop iteration ends.
    auto asked = std::async(std::launch::async, [&] { return bridge().Consent(std::stop_token(), name, org, seconds(180)); });
    ASSERT_TRUE(eventually([] { return IsWindowVisible(GetDlgItem(Handles().main, kIdFirst)) != 0; }));
    EXPECT_TRUE(eventually([&] { return whole(kIdBody) && itemText(kIdBody).find("hulp hebt gevraagd.") != std::string::npos; }))
        << itemText(kIdBody);
    EXPECT_TRUE(inside());
    // Refuses, which ends the question before the session starts.
    ov_ui_click(2);
    ASSERT_EQ(asked.wait_for(seconds(10)), std::future_status::ready);

    bridge().SessionStarted(name, org);
    // A long file note widens the bar's line to its worst case.
    bridge().FileNote("Het bestand rapport-van-het-afgelopen-kwartaal.pdf is ontvangen in Documenten");
    EXPECT_TRUE(eventually([&] { return whole(kIdBody) && itemText(kIdBody).find("ontvangen in Documenten") != std::string::npos; }))
        << itemText(kIdBody);
    EXPECT_TRUE(inside());
    bridge().SessionEnded("einde");
    // After the session ends the buttons are hidden, so the next round starts like the first.
    EXPECT_TRUE(eventually([] { return !IsWindowVisible(GetDlgItem(Handles().main, kIdFirst)); }));
  }
}

// The consent question without a window: a message box on a thread of its own.
TEST(ConsentBox, DefaultsToRefuseCountsDownAndCanBeWithdrawn) {
  UiModel unused;
  // A model that is never started, so the bridge asks through a message box.
  UiBridge boxes(unused, WindowNative());
  // -1 while no consent box is up.
  EXPECT_EQ(ov_consent_default_button(), -1);

  std::stop_source stop;
  auto asked = std::async(std::launch::async, [&] {
    return boxes.Consent(stop.get_token(), "Ans", "Helpdesk", seconds(30));
  });
  ASSERT_TRUE(eventually([] { return ov_consent_default_button() != -1; }));
  // The box's default button refuses.
  EXPECT_EQ(ov_consent_default_button(), IDNO);
  // Withdraws the question while the box is open; the answer must be refused and the box gone.
  stop.request_stop();
  ASSERT_EQ(asked.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(asked.get(), agent::kConsentRefused);
  EXPECT_EQ(ov_consent_default_button(), -1);

  // Withdrawn before the box is up: refused at once.
  EXPECT_EQ(boxes.Consent(stop.get_token(), "Ans", "Helpdesk", seconds(30)), agent::kConsentRefused);

  // A countdown of 0 times out at the first tick.
  auto timed = std::async(std::launch::async, [&] {
    // Run on its own thread so a missed timeout fails after 30 s instead of hanging.
    return boxes.Consent(std::stop_token(), "Ans", "Helpdesk", seconds(0));
  });
  ASSERT_EQ(timed.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(timed.get(), agent::kConsentTimedOut);
}

}  // namespace
}  // namespace orvanta::winplat
