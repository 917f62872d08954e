#include <gtest/gtest.h>

#include "winplat/block.h"

namespace orvanta::winplat {
namespace {

TEST(HookVerdict, OnlyTheLocalUsersEventsAreStoppedAndOnlyAnEscReleaseEnds) {
  using enum HookVerdict;
  struct Case {
    bool blocking, injected;
    uint32_t vk;
    bool release;
    HookVerdict want;
  };
  const Case cases[] = {
      {false, false, kVkEscape, true, kPass},  // not blocking: Esc passes
      {false, false, 'A', false, kPass},
      {true, true, 'A', false, kPass},  // the agent's own keys arrive
      {true, true, kVkEscape, true, kPass},
      {true, false, 'A', false, kSwallow},
      {true, false, 'A', true, kSwallow},
      {true, false, kVkEscape, false, kSwallow},  // holding Esc keeps blocking
      {true, false, kVkEscape, true, kEscape},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyVerdict(c.blocking, c.injected, c.vk, c.release), c.want)
        << c.blocking << c.injected << c.vk << c.release;
  EXPECT_EQ(MouseVerdict(true, false), kSwallow);
  EXPECT_EQ(MouseVerdict(true, true), kPass);
  EXPECT_EQ(MouseVerdict(false, false), kPass);
}

}  // namespace
}  // namespace orvanta::winplat
