/*
 * Checks VerifyChain on a two-link chain built at its time limits. Also checks CheckOffer's rule
 * that an approved credential may start unattended sessions only when the right was granted down
 * the chain.
 */
#include "trust/chain.h"

#include <gtest/gtest.h>

#include "trust/testkit.h"

namespace orvanta::trust {
namespace {

using testkit::LinkPlan;
using testkit::OfferWorld;
using testkit::Passkey;

TEST(VerifyChainTest, TwoLinksAtTheirLimits) {
  static const Passkey second = Passkey::Generate(ToBytes("second-laptop"));
  OfferWorld w(/*approved=*/true);
  // The bundle credential that signs link 1 needs the unattended right before link 1 may pass it
  // on.
  w.bundle.operators[0].credentials[1].unattended = true;
  // Link 1: issued 299 seconds ahead of the clock, passes unattended on and may approve.
  w.links[0].approval.issued = "2023-11-14T22:18:19Z";
  w.links[0].approval.approver = true;
  w.links[0].approval.unattended = true;
  // Link 2: expires together with link 1.
  LinkPlan l;
  l.approval.op = "anna";
  l.approval.credential_id = second.ID();
  l.approval.spki = second.SPKI();
  l.approval.label = "Tweede laptop";
  l.approval.unattended = true;
  l.approval.expires = w.links[0].approval.expires;
  // Link 2 is signed by the laptop credential that link 1 approves.
  l.signer = &w.laptop;
  w.links.push_back(l);
  w.Seal();

  // Without a bundle every chain is refused.
  auto got = VerifyChain(nullptr, w.chain, w.clock.Now());
  EXPECT_TRUE(got.reject);
  auto bundle = ParseBundle(w.bundle.Json());
  ASSERT_TRUE(bundle.has_value());
  got = VerifyChain(&*bundle, w.chain, w.clock.Now());
  ASSERT_FALSE(got.reject) << got.reject->Detail;
  const ChainResult& r = got.value;
  EXPECT_EQ(r.Operator->ID, "anna");
  // Approvers lists the signer of each link: the bundle approver for link 1 and the laptop for
  // link 2.
  EXPECT_EQ(r.Approvers, (std::vector<Bytes>{w.approver.ID(), w.laptop.ID()}));
  ASSERT_EQ(r.Approvals.size(), 2u);
  EXPECT_EQ(r.Credential.ID, second.ID());
  EXPECT_EQ(r.Credential.SPKI, second.SPKI());
  EXPECT_EQ(r.Credential.Alg, "ES256");
  EXPECT_EQ(r.Credential.Label, "Tweede laptop (goedgekeurd)");
  EXPECT_TRUE(r.Credential.Unattended);
  // Link 2 never sets approver, so the approved credential cannot approve further.
  EXPECT_FALSE(r.Credential.Approver);
}

TEST(CheckOfferTest, ApprovedCredentialMayStartUnattendedSessions) {
  OfferWorld w(/*approved=*/true);
  w.bundle.operators[0].credentials[1].unattended = true;
  w.links[0].approval.unattended = true;
  w.MakeUnattended();
  w.Seal();
  auto got = w.Check();
  ASSERT_FALSE(got.reject) << got.reject->Detail;
  EXPECT_TRUE(got.value.Credential->Unattended);

  // Without the right in the approval the same offer is refused.
  OfferWorld n(/*approved=*/true);
  // Here neither the bundle credential nor the approval carries unattended, so CheckOffer refuses
  // at its unattended rule.
  n.MakeUnattended();
  n.Seal();
  got = n.Check();
  ASSERT_TRUE(got.reject);
  EXPECT_EQ(got.reject->Check, "C8");
  EXPECT_EQ(got.reject->Reason, "proof_type");
}

}  // namespace
}  // namespace orvanta::trust
