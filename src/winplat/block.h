#pragma once
// What the low-level hooks do with one event while input may be blocked. Input the agent
// injects always passes; while blocking, the local user's events are swallowed, and the
// release of Esc ends blocking.

#include <cstdint>

namespace orvanta::winplat {

enum class HookVerdict {
  kPass,     // handed on to the next hook
  kSwallow,  // dropped
  kEscape,   // dropped, and blocking ends
};

inline constexpr uint32_t kVkEscape = 27;

HookVerdict KeyVerdict(bool blocking, bool injected, uint32_t vk, bool release);
HookVerdict MouseVerdict(bool blocking, bool injected);

}  // namespace orvanta::winplat
