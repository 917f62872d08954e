// The inventory (the clipboard lives in clip_win.cpp, input blocking in block_win.cpp,
// the privacy screen in privacy_win.cpp, drawing in overlay_win.cpp). Until it exists, it
// reports that it cannot.
#include "winplat/platform.h"

namespace orvanta::winplat {

Result<agent::InventoryPlatform::Collected> Platform::Inventory(std::stop_token, Duration) {
  return Fail("pc-gegevens niet beschikbaar");
}

}  // namespace orvanta::winplat
