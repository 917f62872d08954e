// The inventory (the clipboard lives in clip_win.cpp, input blocking in block_win.cpp,
// the privacy screen in privacy_win.cpp, drawing in overlay_win.cpp): collected from the
// running system on a thread of its own, so that COM lives on one thread from start to
// end.
#include "winplat/inventory_native.h"
#include "winplat/platform.h"

namespace orvanta::winplat {

Result<agent::InventoryPlatform::Collected> Platform::Inventory(std::stop_token stop, Duration limit) {
  return CollectWithin(SystemClock(), stop, limit, [] { return collect(*NewNativeInventorySource()); });
}

}  // namespace orvanta::winplat
