#include "agent/channels/health.h"

#include "json/json.h"
#include "protocol/health.h"
#include "protocol/messages.h"

namespace orvanta::agent {

void HealthLoop(RunLink& run, std::stop_token stop) {
  const Options& o = run.options();
  auto* cap = CapabilityOf<InventoryPlatform>(o.Platform.get());
  if (cap == nullptr) return;
  Clock& clock = o.RunClock != nullptr ? *o.RunClock : SystemClock();
  if (!clock.SleepFor(kHealthFirst, stop)) return;
  for (;;) {
    Result<InventoryPlatform::Collected> got = cap->Inventory(stop, kHealthLimit);
    if (!got || got->error) {
      if (o.Out) o.Out->Write("gezondheid: pc-gegevens niet te verzamelen\n");
    } else {
      protocol::HostHealth h = protocol::HealthFromInventory(got->inventory);
      if (!h.Validate()) {
        if (Result<std::string> payload = json::Encode(h)) {
          (void)run.SendRaw(protocol::kHostHealth, {}, std::move(*payload));
        }
      }
    }
    if (!clock.SleepFor(kHealthEvery, stop)) return;
  }
}

}  // namespace orvanta::agent
