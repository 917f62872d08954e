// The approval chain: the list, each approval and each proof, then the whole chain
// verification against a bundle whose approver is a fixed test passkey.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trust/approval.h"
#include "trust/chain.h"
#include "trust/proof.h"
#include "trust/testkit.h"

namespace {

const orvanta::trust::Bundle& FuzzBundle() {
  static const orvanta::trust::Bundle bundle = [] {
    using namespace orvanta::trust;
    static const auto approver = testkit::Passkey::Generate(orvanta::ToBytes("approver-credential"));
    Bundle b;
    b.RPID = "console.example.test";
    b.Origins = {"https://console.example.test"};
    b.ApprovalEpoch = 1;
    b.Operators.push_back(Operator{"anna", "Anna", "Helpdesk", {Credential{approver.ID(), "ES256", approver.SPKI(), "Sleutel", false, true}}});
    return b;
  }();
  return bundle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::trust;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto links = ParseChain(text)) {
    for (const auto& l : *links) {
      (void)ParseApproval(orvanta::AsText(l.ApprovalB64));
      (void)ParseWebAuthnES256Proof(l.Proof.text);
    }
  }
  (void)ParseApproval(text);
  (void)VerifyChain(&FuzzBundle(), text, orvanta::WallTime(std::chrono::seconds(1'700'000'000)));
  return 0;
}
