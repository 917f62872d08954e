// Input blocking against Wine's hooks: both hooks go in, the agent's own input still
// arrives, and a local Esc release ends blocking and fires the escape signal once.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "winplat/native.h"
#include "winplat/platform.h"

namespace orvanta::winplat {
namespace {

TEST(WinBlock, HooksGoInAndALocalEscReleaseEndsBlocking) {
  auto p = Platform::New();
  EXPECT_TRUE(p->CanBlock());
  EXPECT_FALSE(p->BlockInput(false));  // already off
  const Error on = p->BlockInput(true);
  ASSERT_FALSE(on) << on.text();
  EXPECT_TRUE(BlockHooksActive());

  // Injected input passes the hooks while blocking.
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = VK_SHIFT;
  EXPECT_EQ(SendInput(1, &in, sizeof in), 1u);
  in.ki.dwFlags = KEYEVENTF_KEYUP;
  EXPECT_EQ(SendInput(1, &in, sizeof in), 1u);
  EXPECT_TRUE(BlockHooksActive());

  SimulateLocalEscape();
  EXPECT_FALSE(BlockHooksActive());
  auto fired = p->BlockEscapes().PopFor(std::stop_token(), std::chrono::seconds(10));
  ASSERT_TRUE(fired);
  EXPECT_TRUE(*fired);
  SimulateLocalEscape();  // not blocking: nothing more fires
  EXPECT_FALSE(p->BlockEscapes().PopFor(std::stop_token(), std::chrono::milliseconds(1500)));

  // Blocking can be switched on again, and off.
  EXPECT_FALSE(p->BlockInput(true));
  EXPECT_TRUE(BlockHooksActive());
  EXPECT_FALSE(p->BlockInput(false));
  EXPECT_FALSE(BlockHooksActive());
}

}  // namespace
}  // namespace orvanta::winplat
