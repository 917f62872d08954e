#include "winplat/block.h"

namespace orvanta::winplat {

HookVerdict KeyVerdict(bool blocking, bool injected, uint32_t vk, bool release) {
  if (!blocking || injected) return HookVerdict::kPass;
  return vk == kVkEscape && release ? HookVerdict::kEscape : HookVerdict::kSwallow;
}

HookVerdict MouseVerdict(bool blocking, bool injected) {
  return blocking && !injected ? HookVerdict::kSwallow : HookVerdict::kPass;
}

}  // namespace orvanta::winplat
