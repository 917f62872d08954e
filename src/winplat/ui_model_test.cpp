#include "winplat/ui_model.h"
#include "winplat/ui_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "base/unicode.h"

namespace orvanta::winplat {
namespace {

using std::chrono::milliseconds;

const ControlPlan* find(const WindowPlan& p, int id) {
  for (const ControlPlan& c : p.controls)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(UiModel, ClicksBetweenTwoWaitsCollapseAndCloseComesFirst) {
  UiModel model;
  model.Request(kEventClose);
  model.Request(kEventClose);
  model.Request(kEventEnd);
  model.Request(kEventElevate);
  model.Request(kEventChat);
  EXPECT_EQ(model.WaitEvent(milliseconds(1)), kEventClose);
  EXPECT_EQ(model.WaitEvent(milliseconds(1)), kEventEnd);
  EXPECT_EQ(model.WaitEvent(milliseconds(1)), kEventChat);
  EXPECT_EQ(model.WaitEvent(milliseconds(1)), kEventElevate);
  EXPECT_EQ(model.WaitEvent(milliseconds(1)), kEventNone);

  // A click from another thread wakes a waiter.
  auto waiter = std::async(std::launch::async, [&] { return model.WaitEvent(milliseconds(60000)); });
  model.Request(kEventEnd);
  EXPECT_EQ(waiter.get(), kEventEnd);
}

TEST(UiModel, CommandsAndTheCloseBoxActByMode) {
  // For each mode and control: the answer given (-1 none) and the request made.
  struct Case {
    int mode, id, answer, event;
    UiReaction reaction;
  };
  const Case cases[] = {
      {kModeWaiting, kIdElevate, -1, kEventElevate, UiReaction::kNone},
      {kModeWaiting, kIdFirst, -1, kEventNone, UiReaction::kNone},
      {kModeWaiting, kIdEnter, -1, kEventNone, UiReaction::kNone},
      {kModeConsent, kIdFirst, kAnswerYes, kEventNone, UiReaction::kNone},
      {kModeConsent, kIdSecond, kAnswerNo, kEventNone, UiReaction::kNone},
      {kModeConsent, kIdEnter, kAnswerNo, kEventNone, UiReaction::kNone},
      {kModeConsent, kIdEsc, kAnswerNo, kEventNone, UiReaction::kNone},
      {kModeConsent, kIdElevate, -1, kEventNone, UiReaction::kNone},
      {kModeSession, kIdFirst, -1, kEventEnd, UiReaction::kNone},
      {kModeSession, kIdChat, -1, kEventNone, UiReaction::kShowChat},
      {kModeSession, kIdElevate, -1, kEventElevate, UiReaction::kNone},
      {kModeSession, kIdEsc, -1, kEventNone, UiReaction::kNone},
      {kModeEnded, kIdSecond, -1, kEventClose, UiReaction::kNone},
      {kModeEnded, kIdEnter, -1, kEventClose, UiReaction::kNone},
      {kModeEnded, kIdEsc, -1, kEventClose, UiReaction::kNone},
      {kModeRetry, kIdFirst, kAnswerYes, kEventNone, UiReaction::kNone},
      {kModeRetry, kIdEnter, kAnswerYes, kEventNone, UiReaction::kNone},
      {kModeRetry, kIdSecond, kAnswerNo, kEventClose, UiReaction::kNone},
      {kModeRetry, kIdEsc, kAnswerNo, kEventClose, UiReaction::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " id " << c.id);
    UiModel model;
    std::future<int> asked;
    if (c.mode == kModeConsent || c.mode == kModeRetry) {
      asked = std::async(std::launch::async, [&] { return model.Prompt(c.mode, u"vraag", 30); });
      ASSERT_TRUE(WaitForMode(model, c.mode));
    } else if (c.mode == kModeSession) {
      model.Session(u"Ans van Helpdesk");
    } else if (c.mode == kModeEnded) {
      model.Ended(u"");
    }
    EXPECT_EQ(model.OnCommand(c.id), c.reaction);
    EXPECT_EQ(model.WaitEvent(milliseconds(1)), c.event);
    if (asked.valid()) {
      if (c.answer < 0) model.Answer(kAnswerNo);
      const int got = asked.get();
      if (c.answer >= 0) {
        EXPECT_EQ(got, c.answer);
      }
      EXPECT_EQ(model.mode(), kModeWaiting);
      EXPECT_EQ(model.body(), c.answer == kAnswerYes ? u"Verbinding wordt opgezet..." : u"");
    }
  }

  struct Close {
    int mode, answer, event;
  };
  for (const Close& c : {Close{kModeWaiting, -1, kEventClose}, Close{kModeConsent, kAnswerNo, kEventNone},
                         Close{kModeSession, -1, kEventEnd}, Close{kModeEnded, -1, kEventClose},
                         Close{kModeRetry, kAnswerNo, kEventClose}}) {
    SCOPED_TRACE(testing::Message() << "close in mode " << c.mode);
    UiModel model;
    std::future<int> asked;
    if (c.answer >= 0) {
      asked = std::async(std::launch::async, [&] { return model.Prompt(c.mode, u"vraag", 30); });
      ASSERT_TRUE(WaitForMode(model, c.mode));
    } else if (c.mode == kModeSession) {
      model.Session(u"x");
    } else if (c.mode == kModeEnded) {
      model.Ended(u"");
    }
    model.OnClose();
    EXPECT_EQ(model.WaitEvent(milliseconds(1)), c.event);
    if (asked.valid()) {
      EXPECT_EQ(asked.get(), c.answer);
    }
  }
}

TEST(UiModel, ConsentCountsDownAndTimesOut) {
  for (int start : {30, 1, 0, -5}) {
    SCOPED_TRACE(start);
    UiModel model;
    auto asked = std::async(std::launch::async, [&] { return model.Prompt(kModeConsent, u"mag het?", start); });
    ASSERT_TRUE(WaitForMode(model, kModeConsent));
    for (int left = start - 1; left >= 1; --left) {
      EXPECT_EQ(model.OnTimer(), UiReaction::kArrange);
      EXPECT_EQ(model.countdown(), left);
    }
    EXPECT_EQ(model.OnTimer(), UiReaction::kNone);
    EXPECT_EQ(asked.get(), kAnswerTimedOut);
    EXPECT_EQ(model.mode(), kModeWaiting);
    EXPECT_EQ(model.OnTimer(), UiReaction::kNone);  // the timer does nothing while waiting
  }
  EXPECT_EQ(CountdownLine(1), u"Zonder antwoord wordt dit over 1 seconde geweigerd.");
  EXPECT_EQ(CountdownLine(30), u"Zonder antwoord wordt dit over 30 seconden geweigerd.");
  EXPECT_EQ(CountdownLine(0), u"Zonder antwoord wordt dit over 0 seconden geweigerd.");
}

TEST(UiModel, AQuestionIsWithdrawnAlsoBeforeItIsUp) {
  UiModel model;
  std::atomic<bool> withdrawn{true};
  EXPECT_EQ(model.Prompt(kModeConsent, u"te laat", 30, &withdrawn), kAnswerWithdrawn);
  EXPECT_EQ(model.mode(), kModeWaiting);

  // A withdrawal while the question is up answers it and leaves the window waiting.
  withdrawn = false;
  auto asked = std::async(std::launch::async, [&] { return model.Prompt(kModeConsent, u"vraag", 30, &withdrawn); });
  ASSERT_TRUE(WaitForMode(model, kModeConsent));
  withdrawn = true;
  model.CancelPrompt();
  EXPECT_EQ(asked.get(), kAnswerWithdrawn);
  EXPECT_EQ(model.mode(), kModeWaiting);

  // The end of the run withdraws a retry question and shows the ended state.
  auto retry = std::async(std::launch::async, [&] { return model.Prompt(kModeRetry, u"nog eens?", 0); });
  ASSERT_TRUE(WaitForMode(model, kModeRetry));
  model.Ended(u"");
  EXPECT_EQ(retry.get(), kAnswerWithdrawn);
  EXPECT_EQ(model.mode(), kModeEnded);
  EXPECT_EQ(model.body(), u"nog eens?");  // an empty text keeps the last body
}

TEST(UiModel, StatusChangesTheBodyOnlyWhileWaitingOrEnded) {
  int arranged = 0;
  UiModel model;
  model.SetHooks({[&] { ++arranged; }, nullptr, nullptr, nullptr});
  model.Reset(false);
  EXPECT_EQ(model.body(), u"Verbinden met KESTAMIR...");
  model.Status(u"Verbonden");
  EXPECT_EQ(model.body(), u"Verbonden");
  model.Session(u"Ans van Helpdesk");
  model.Status(u"niet zichtbaar");
  EXPECT_EQ(model.body(), u"Verbonden");
  model.Ended(u"De sessie is beëindigd.");
  model.Status(u"Klaar");
  EXPECT_EQ(model.body(), u"Klaar");
  model.Announce(u"Geen beheerdersrechten gegeven.");
  EXPECT_EQ(model.body(), u"Geen beheerdersrechten gegeven.");
  EXPECT_EQ(arranged, 6);  // every one of them asks for a re-arrangement
  EXPECT_EQ(model.headline(), u"");

  // Texts are cut to their limits on a character boundary.
  std::u16string longCode(14, u'1');
  longCode += u"\U0001F600";  // units 14 and 15
  model.Waiting(longCode, std::u16string(700, u'x'));
  EXPECT_EQ(model.headline(), std::u16string(14, u'1'));
  EXPECT_EQ(model.body().size(), kBodyMax);
}

TEST(UiModel, ArrangesTheDialogModes) {
  UiModel model;
  model.Waiting(u"123 456", u"tekst");
  WindowPlan p = model.Arrange(96, 0, 0);
  EXPECT_EQ(p.place, Placement::kDialog);
  EXPECT_EQ(p.clientW, 460);
  EXPECT_EQ(p.clientH, 300);
  ASSERT_NE(find(p, kIdHeadline), nullptr);
  EXPECT_EQ(find(p, kIdHeadline)->box, (Rect{20, 84, 420, 54}));
  EXPECT_EQ(find(p, kIdBody)->box, (Rect{20, 142, 420, 138}));
  EXPECT_EQ(*find(p, kIdTitle)->text, u"KESTAMIR · hulp op afstand");
  EXPECT_FALSE(find(p, kIdFirst)->visible);
  EXPECT_FALSE(find(p, kIdElevate)->visible);
  EXPECT_EQ(p.defaultButton, 0);

  // Same mode again: contents only, for the current client size.
  p = model.Arrange(96, 460, 300);
  EXPECT_EQ(p.place, Placement::kKeep);

  model.ElevateEnable(true);
  p = model.Arrange(96, 460, 300);
  EXPECT_EQ(p.place, Placement::kDialog);
  EXPECT_EQ(find(p, kIdElevate)->box, (Rect{230, 246, 210, 34}));
  EXPECT_EQ(*find(p, kIdElevate)->text, u"Beheerdersrechten geven");
  EXPECT_EQ(find(p, kIdBody)->box.h, 246 - 8 - 142);

  // The consent question at 144 DPI: everything 1.5 times, "Weigeren" the default.
  auto asked = std::async(std::launch::async, [&] { return model.Prompt(kModeConsent, u"mag het?", 1); });
  ASSERT_TRUE(WaitForMode(model, kModeConsent));
  p = model.Arrange(144, 0, 0);
  EXPECT_EQ(p.place, Placement::kDialog);
  EXPECT_TRUE(p.attention);
  EXPECT_EQ(p.clientW, 690);
  EXPECT_EQ(p.clientH, 450);
  EXPECT_EQ(p.defaultButton, kIdSecond);
  EXPECT_EQ(find(p, kIdSecond)->box, (Rect{690 - 30 - 225, 450 - 30 - 51, 225, 51}));
  EXPECT_EQ(*find(p, kIdSecond)->text, u"Weigeren");
  EXPECT_EQ(*find(p, kIdFirst)->text, u"Toestaan");
  EXPECT_EQ(*find(p, kIdCountdown)->text, u"Zonder antwoord wordt dit over 1 seconde geweigerd.");
  EXPECT_FALSE(find(p, kIdElevate)->visible);
  model.OnTimer();
  EXPECT_EQ(asked.get(), kAnswerTimedOut);

  auto retry = std::async(std::launch::async, [&] { return model.Prompt(kModeRetry, u"nog eens?", 0); });
  ASSERT_TRUE(WaitForMode(model, kModeRetry));
  p = model.Arrange(96, 0, 0);
  EXPECT_EQ(p.defaultButton, kIdFirst);
  EXPECT_EQ(*find(p, kIdFirst)->text, u"Opnieuw proberen");
  EXPECT_EQ(*find(p, kIdSecond)->text, u"Sluiten");
  EXPECT_EQ(model.OnDefaultQuery(), 0x534B0069);
  model.OnCommand(kIdFirst);
  EXPECT_EQ(retry.get(), kAnswerYes);
  EXPECT_EQ(model.OnDefaultQuery(), 0x534B006A);
}

TEST(UiModel, TheSessionBarGrowsWithItsButtonsWithoutOverlap) {
  FakeClock clock;
  UiModel model(clock);
  model.ClipShared(true);
  model.ElevateEnable(true);
  model.ChatStart(u"Chat met Ans");
  model.Session(u"Ans van Helpdesk");
  clock.Advance(std::chrono::seconds(3725));
  WindowPlan p = model.Arrange(96, 0, 0);
  EXPECT_EQ(p.place, Placement::kBar);
  EXPECT_EQ(p.clientW, 940);
  EXPECT_EQ(p.clientH, 52);
  EXPECT_EQ(*find(p, kIdBody)->text, u"Ans van Helpdesk kijkt mee  ·  01:02:05  ·  klembord gedeeld");
  const Rect end = find(p, kIdFirst)->box, chat = find(p, kIdChat)->box, elev = find(p, kIdElevate)->box,
            line = find(p, kIdBody)->box;
  EXPECT_EQ(*find(p, kIdFirst)->text, u"Beëindigen");
  EXPECT_EQ(end.x + end.w, 930);
  EXPECT_LT(chat.x + chat.w, end.x);
  EXPECT_LT(elev.x + elev.w, chat.x);
  EXPECT_LE(line.x + line.w, elev.x);
  for (int id : {kIdTitle, kIdHeadline, kIdCountdown, kIdSecond}) EXPECT_FALSE(find(p, id)->visible);

  // A note shows for 15 s; hours are not wrapped.
  model.Note(u"bestand ontvangen");
  clock.Advance(std::chrono::hours(100));
  EXPECT_EQ(*find(model.Arrange(96, 940, 52), kIdBody)->text,
            u"Ans van Helpdesk kijkt mee  ·  101:02:05  ·  klembord gedeeld");
  model.Note(u"bestand ontvangen");
  clock.Advance(std::chrono::seconds(14));
  EXPECT_EQ(*find(model.Arrange(96, 940, 52), kIdBody)->text,
            u"Ans van Helpdesk kijkt mee  ·  101:02:19  ·  bestand ontvangen");
  EXPECT_EQ(SessionLine(u"A", 0, u"", false), u"A kijkt mee  ·  00:00:00");

  // The elevation's status, which the status line does not show during a session.
  model.Status(u"niet zichtbaar");
  model.Announce(u"Beheerdersrechten geven is niet gelukt.");
  EXPECT_EQ(*find(model.Arrange(96, 940, 52), kIdBody)->text,
            u"Ans van Helpdesk kijkt mee  ·  101:02:19  ·  Beheerdersrechten geven is niet gelukt.");

  // Chat off: the bar is laid out again, narrower.
  model.ChatStop();
  model.Relayout();
  p = model.Arrange(96, 940, 52);
  EXPECT_EQ(p.clientW, 830);
  EXPECT_FALSE(find(p, kIdChat)->visible);
  EXPECT_EQ(find(p, kIdElevate)->box.x, 830 - 260);
}

// A text measure of 6 px per character and 20 px per line, wrapped at the width without
// regard to words.
int SixPerCharacter(std::u16string& text, int width, int) {
  const int perLine = std::max(1, width / 6);
  return 20 * static_cast<int>((text.size() + size_t(perLine) - 1) / size_t(perLine));
}

TEST(UiModel, TheWindowGrowsUntilItsTextsAreWhole) {
  FakeClock clock;
  UiModel model(clock);
  model.SetHooks({nullptr, nullptr, nullptr, SixPerCharacter});
  // The consent body has 128 px at 96 DPI: 6 lines of 70 characters; 8 lines need 32 more.
  for (const auto& [chars, height] : {std::pair{420, 300}, std::pair{421, 312}, std::pair{560, 332}}) {
    auto asked = std::async(std::launch::async, [&] { return model.Prompt(kModeConsent, std::u16string(chars, u'x'), 9); });
    ASSERT_TRUE(WaitForMode(model, kModeConsent));
    model.Relayout();
    WindowPlan p = model.Arrange(96, 0, 0);
    EXPECT_EQ(p.clientH, height) << chars;
    EXPECT_EQ(find(p, kIdBody)->box.h, height - 172) << chars;
    EXPECT_EQ(find(p, kIdFirst)->box.y, height - 54) << chars;
    EXPECT_EQ(find(p, kIdCountdown)->box.y, height - 82) << chars;
    EXPECT_TRUE(p.attention);
    model.Answer(kAnswerNo);
    EXPECT_EQ(asked.get(), kAnswerNo);
  }

  // The status line while waiting grows the window without a new mode; a shorter one
  // keeps its size.
  model.Waiting(u"123 456", u"kort");
  WindowPlan p = model.Arrange(96, 0, 0);
  EXPECT_EQ(p.clientH, 300);
  model.Status(std::u16string(70 * 7, u'x'));  // 7 lines in 138 px
  p = model.Arrange(96, 460, 300);
  EXPECT_EQ(p.place, Placement::kDialog);
  EXPECT_FALSE(p.attention);
  EXPECT_EQ(p.clientH, 302);
  model.Status(u"kort");
  EXPECT_EQ(model.Arrange(96, 460, 302).place, Placement::kKeep);

  // The bar: a line too long for its 360 px gets a second line, and the bar grows by it.
  model.Session(u"Ans van Helpdesk");
  p = model.Arrange(96, 0, 0);
  EXPECT_EQ(p.clientH, 52);
  EXPECT_EQ(find(p, kIdBody)->box.h, 22);
  model.Note(std::u16string(30, u'n'));  // 39 + 5 + 30 characters, 60 to a line
  p = model.Arrange(96, 560, 52);
  EXPECT_EQ(p.place, Placement::kBar);
  EXPECT_EQ(p.clientH, 70);
  EXPECT_EQ(find(p, kIdBody)->box.h, 40);
  EXPECT_EQ(find(p, kIdFirst)->box.y, 10);
}

// A window too large for its monitor's work area: the bar is cut to the room's width and
// puts its buttons below the line when that makes it lower; the dialog too tall for the
// room takes the room's width, then leaves out its title; neither gets larger than the
// room.
TEST(UiModel, TheWindowStaysInItsRoom) {
  FakeClock clock;
  UiModel model(clock);
  model.SetHooks({nullptr, nullptr, nullptr, SixPerCharacter});
  model.ClipShared(true);
  model.ElevateEnable(true);
  model.ChatStart(u"Chat");
  model.Session(u"Ans van Helpdesk");  // a line of 60 characters: 360 px
  struct BarCase {
    Room room;
    int w, h;
    bool below;
  };
  for (const BarCase& c : {BarCase{{0, 0, 1000, 700}, 940, 52, false},   // fits
                           BarCase{{0, 0, 800, 700}, 800, 52, false},    // 360 px beside the buttons
                           BarCase{{0, 0, 700, 700}, 700, 70, false},    // 2 lines beside them, lower
                           BarCase{{0, 0, 500, 700}, 500, 88, true},     // 60 px beside them: below
                           BarCase{{0, 0, 500, 80}, 500, 80, true}}) {  // too low for the line
    SCOPED_TRACE(testing::Message() << "room " << c.room.barW << " x " << c.room.barH);
    model.Relayout();
    const WindowPlan p = model.Arrange(96, 0, 0, c.room);
    EXPECT_EQ(p.clientW, c.w);
    EXPECT_EQ(p.clientH, c.h);
    const Rect line = find(p, kIdBody)->box, end = find(p, kIdFirst)->box, chat = find(p, kIdChat)->box,
               elev = find(p, kIdElevate)->box;
    EXPECT_EQ(end.x + end.w, c.w - 10);
    EXPECT_LT(chat.x + chat.w, end.x);
    EXPECT_LT(elev.x + elev.w, chat.x);
    EXPECT_EQ(end.y, c.below ? c.h - 42 : 10);
    EXPECT_EQ(chat.y, end.y);
    if (c.below) {
      EXPECT_EQ(line.x + line.w, c.w - 10);
      EXPECT_LE(line.y + line.h, end.y);
      EXPECT_GE(elev.x, 60);
    } else {
      EXPECT_LE(line.x + line.w, elev.x);
    }
    EXPECT_GT(line.w, 0);
  }
  // Moved to a smaller monitor: placed again; kept where it fits.
  EXPECT_EQ(model.Arrange(96, 940, 52, {0, 0, 700, 700}).clientW, 700);
  EXPECT_EQ(model.Arrange(96, 700, 70, {0, 0, 700, 700}).place, Placement::kKeep);

  // The consent dialog of a body of 560 characters, 332 px high at its own width.
  struct DialogCase {
    Room room;
    int w, h;
    bool header;
  };
  for (const DialogCase& c : {DialogCase{{0, 0}, 460, 332, true},
                              DialogCase{{600, 400}, 460, 332, true},
                              DialogCase{{600, 320}, 600, 312, true},    // 7 lines of 93
                              DialogCase{{600, 300}, 600, 300, false},   // no room for the title
                              DialogCase{{600, 200}, 600, 200, false},   // as close as the room allows
                              DialogCase{{400, 400}, 400, 372, true}}) {  // 10 lines of 60
    SCOPED_TRACE(testing::Message() << "room " << c.room.dialogW << " x " << c.room.dialogH);
    auto asked = std::async(std::launch::async, [&] { return model.Prompt(kModeConsent, std::u16string(560, u'x'), 9); });
    ASSERT_TRUE(WaitForMode(model, kModeConsent));
    model.Relayout();
    const WindowPlan p = model.Arrange(96, 0, 0, c.room);
    EXPECT_EQ(p.clientW, c.w);
    EXPECT_EQ(p.clientH, c.h);
    EXPECT_EQ(find(p, kIdIcon)->visible, c.header);
    EXPECT_EQ(find(p, kIdTitle)->visible, c.header);
    EXPECT_EQ(find(p, kIdBody)->box.y, c.header ? 84 : 20);
    EXPECT_EQ(find(p, kIdBody)->box.w, c.w - 40);
    EXPECT_EQ(find(p, kIdBody)->box.h, c.h - (c.header ? 172 : 108));
    EXPECT_EQ(find(p, kIdSecond)->box.x + find(p, kIdSecond)->box.w, c.w - 20);
    // Minimised (size unknown): kept, and laid out as placed.
    const WindowPlan kept = model.Arrange(96, 0, 0, c.room);
    EXPECT_EQ(kept.place, Placement::kKeep);
    EXPECT_EQ(find(kept, kIdBody)->box, find(p, kIdBody)->box);
    model.Answer(kAnswerNo);
    EXPECT_EQ(asked.get(), kAnswerNo);
  }
}

// A word longer than a line is cut where it no longer fits; the text keeps its
// characters in their order.
TEST(UiModel, BreakLongWordsCutsOnlyWhatDoesNotFit) {
  struct Case {
    std::u16string text;
    size_t perLine;
    std::u16string want;
  };
  const Case cases[] = {
      {u"ab cdef gh", 4, u"ab cdef gh"},                   // every word fits
      {u"abcdefghij", 4, u"abcd\nefgh\nij"},               // as many as fit, the rest after
      {u"x abcdefghi y", 4, u"x abcd\nefgh\ni y"},         // between words
      {u"ab\tcdefg\r\nhi\n", 4, u"ab\tcdef\ng\r\nhi\n"},  // tabs and line ends part words too
      {u"abc\U0001F600de", 4, u"abc\n\U0001F600de"},       // not inside a surrogate pair
      {u"ab\U0001F600", 0, u"a\nb\n\U0001F600"},           // no room: a character a line
      {u"", 4, u""},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> asked;
    const std::u16string got = BreakLongWords(c.text, [&](std::u16string_view piece) {
      asked.emplace_back(piece);
      return std::min(piece.size(), c.perLine);
    });
    EXPECT_EQ(got, c.want) << Utf8FromUtf16(c.text);
    for (const std::u16string& piece : asked) EXPECT_EQ(piece.find_first_of(u" \t\r\n"), std::u16string::npos);
  }
}

TEST(UiModel, BarModeShowsTheWindowOnlyDuringASession) {
  UiModel model;
  model.Reset(true);
  EXPECT_EQ(model.Arrange(96, 0, 0).place, Placement::kHide);
  model.Session(u"Ans van Helpdesk");
  EXPECT_EQ(model.Arrange(96, 0, 0).place, Placement::kBar);
  model.Ended(u"De sessie is beëindigd.");
  EXPECT_EQ(model.mode(), kModeWaiting);
  EXPECT_EQ(model.Arrange(96, 0, 0).place, Placement::kHide);
}

TEST(UiModel, ChatQueueHoldsEightLinesUntilTakenAndStopEmptiesIt) {
  UiModel model;
  std::vector<bool> onOff;
  std::vector<std::u16string> shown;
  model.SetHooks({nullptr, [&](std::u16string t) { shown.push_back(std::move(t)); },
                  [&](bool on) { onOff.push_back(on); }, nullptr});
  EXPECT_FALSE(model.ChatSend(u"te vroeg"));  // chat not started
  model.ChatStart(u"Chat met Ans");
  EXPECT_EQ(model.ChatTitle(), u"Chat met Ans");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(model.ChatSend(u"regel " + std::u16string(1, u'0' + i)));
  EXPECT_FALSE(model.ChatSend(u"negende"));
  EXPECT_EQ(model.WaitEvent(milliseconds(1)), kEventChat);
  EXPECT_EQ(model.ChatTake(), u"regel 0");
  EXPECT_TRUE(model.ChatSend(u"negende"));
  model.ChatStop();
  EXPECT_EQ(model.ChatTake(), std::nullopt);
  EXPECT_EQ(onOff, (std::vector<bool>{true, false}));

  // A block is cut to 1400 units, never inside a surrogate pair.
  std::u16string block(1399, u'a');
  block += u"\U0001F600";
  model.ChatAdd(block);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], std::u16string(1399, u'a'));
}

TEST(UiModel, ChatHistoryKeepsBlocksApartAndDropsItsOldestPart) {
  std::u16string history;
  const auto append = [&](std::u16string_view block) {
    const ChatAppendPlan plan = PlanChatAppend(history, block);
    history = history.substr(plan.remove) + plan.insert;
  };
  append(u"Ans:\r\nhallo");
  EXPECT_EQ(history, u"Ans:\r\nhallo");
  append(u"U: dag");
  EXPECT_EQ(history, u"Ans:\r\nhallo\r\n\r\nU: dag");

  // Over 60000 units the first 20000 go, but a CR LF at the cut stays whole.
  history = std::u16string(19999, u'x') + u"\r\n" + std::u16string(40000, u'y');
  append(u"nieuw");
  EXPECT_EQ(history.size(), 40002u + 4 + 5);
  EXPECT_EQ(history.substr(0, 3), u"\r\ny");
  // Exactly 60000 stays whole.
  history = std::u16string(60000, u'z');
  append(u"n");
  EXPECT_EQ(history.size(), 60005u);
}

TEST(UiModel, TheConsentBoxTextHoldsBodyAndCountdown) {
  const std::u16string format = u"Zonder antwoord wordt dit over %2d seconden geweigerd.";
  EXPECT_EQ(ConsentBoxText(u"Mag het?", format, 180), u"Mag het?\n\nZonder antwoord wordt dit over 180 seconden geweigerd.");
  EXPECT_EQ(ConsentBoxText(u"Mag het?", format, 5), u"Mag het?\n\nZonder antwoord wordt dit over  5 seconden geweigerd.");
  EXPECT_EQ(ConsentBoxText(std::u16string(3000, u'x'), format, 5).size(), 2047u);
}

TEST(UiModel, ScalesAndPlacesAsMulDivDoes) {
  EXPECT_EQ(Scale(17, 96), 17);
  EXPECT_EQ(Scale(17, 144), 26);   // 25.5 rounds up
  EXPECT_EQ(Scale(-17, 144), -26);
  EXPECT_EQ(Scale(3, 120), 4);     // 3.75
  EXPECT_EQ(Scale(460, 168), 805);
  const ChatLayout c = ArrangeChat(424, 341, 96);
  EXPECT_EQ(c.history, (Rect{10, 10, 404, 279}));
  EXPECT_EQ(c.input, (Rect{10, 299, 304, 32}));
  EXPECT_EQ(c.button, (Rect{324, 299, 90, 32}));
  const Rect work{0, 0, 1920, 1040};
  EXPECT_EQ(ChatPlace(work, 96), (Rect{1464, 644, 440, 380}));
  EXPECT_EQ(CentreIn(work, 476, 339), (Rect{722, 350, 476, 339}));
  EXPECT_EQ(TopCentre(work, 940, 54), (Rect{490, 0, 940, 54}));
}

}  // namespace
}  // namespace orvanta::winplat
