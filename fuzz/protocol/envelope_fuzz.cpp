// A received rendezvous message: the envelope, then its payload as every record type.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "roundtrip.h"
#include "protocol/channels.h"
#include "protocol/envelope.h"
#include "protocol/files.h"
#include "protocol/health.h"
#include "protocol/inventory.h"
#include "protocol/messages.h"
#include "protocol/wol.h"

using namespace orvanta;
using namespace orvanta::protocol;

namespace {

// DecodeD returns an error when the payload does not fit T, and the record is skipped; a record
// that decodes must survive CheckRoundTrip.
template <class T>
void Payload(const Envelope& env) {
  T rec;
  if (!DecodeD(env, rec)) fuzz::CheckRoundTrip(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = ParseEnvelope(text);
  if (!env) return 0;
  // A parsed envelope must have a type and either no session id or one of exactly 16 characters.
  if (env->T.empty() || (!env->Sid.empty() && env->Sid.size() != 16)) std::abort();
  fuzz::CheckRoundTrip(*env);
  // The payload is tried as every record type; most attempts fail to decode.
  Payload<Hello>(*env);
  Payload<Welcome>(*env);
  Payload<protocol::Error>(*env);
  Payload<HostChallenge>(*env);
  Payload<HostProof>(*env);
  Payload<NonceReq>(*env);
  Payload<NonceMsg>(*env);
  Payload<Offer>(*env);
  Payload<Reject>(*env);
  Payload<AnswerMsg>(*env);
  Payload<Renegotiate>(*env);
  Payload<ICE>(*env);
  Payload<End>(*env);
  Payload<Resume>(*env);
  Payload<InventoryPart>(*env);
  Payload<Wol>(*env);
  Payload<HostHealth>(*env);
  Payload<Inventory>(*env);
  Payload<ChatMsg>(*env);
  Payload<DrawMsg>(*env);
  Payload<FileMsg>(*env);
  Payload<TermMsg>(*env);
  {
    // Records with their own checks run them; the results are dropped, as only a crash counts.
    Wol w;
    if (!DecodeD(*env, w)) (void)w.Validate();
    HostHealth h;
    if (!DecodeD(*env, h)) (void)h.Validate();
    Inventory inv;
    // Validate returns an empty error on success, so HealthFromInventory only sees an inventory
    // that passed it.
    if (!DecodeD(*env, inv) && !inv.Validate()) (void)HealthFromInventory(inv);
    DrawMsg d;
    if (!DecodeD(*env, d)) (void)d.Valid();
  }
  return 0;
}
