/*
 * Turns an incoming offer into a started session or a refusal. The offer is checked against the
 * policy, the bundle snapshot and the nonces, then the descriptor's session id is compared with
 * the message's. The single active-session slot is claimed next. In host mode the platform's
 * availability is asked, in attended mode the local user. Only then is the acceptance logged and
 * the session started. Each refusal goes through reject, which logs it, sends a reject message and
 * tells the user. When final, it also decides the run and may close the rendezvous connection.
 */
#include "agent/agent_run.h"

#include "base/base64url.h"

namespace orvanta::agent {

namespace {

// Known reasons get their own text for the user. Any other reason names the failed check and the
// reason itself.
std::string rejectText(const trust::Reject& r) {
  const std::string& reason = r.Reason;
  if (reason == "busy") return "Een tweede verzoek is geweigerd omdat er al een sessie loopt.";
  if (reason == "no_user" || reason == "no_consent" || reason == "screen_locked")
    return "Wendrix-sessie geweigerd: " + r.Detail + ".";
  if (reason == "bundle_expired") return "Verbinding geweigerd: " + r.Detail;
  if (reason == "consent_denied") return "U hebt de verbinding geweigerd.";
  if (reason == "consent_timeout") return "Er is niet op tijd toestemming gegeven; de verbinding is geweigerd.";
  return "Verbinding geweigerd: de controle " + r.Check + " klopte niet (" + reason + ").";
}

}  // namespace

// Busy maps to check C11, the three known platform reasons to C12 unchanged. An unknown reason
// becomes "no_user" and is only quoted, through sanitize, in the detail, so the refusal reason
// stays a known value.
trust::Reject HostUnavailable(const Unavailability& u) {
  if (u.reason == "busy") return trust::Reject{"C11", "busy", u.detail};
  if (u.reason == "no_user" || u.reason == "screen_locked" || u.reason == "no_consent")
    return trust::Reject{"C12", u.reason, u.detail};
  return trust::Reject{"C12", "no_user", "onbekende reden van het platform: " + sanitize(u.reason, 32)};
}

void Agent::handleOffer(Bytes sid, protocol::Offer offer) {
  // Copied under mu_ so the check works on a snapshot while bundle_ may be replaced. input.Bundle
  // points into this copy, which lives until the end of the method.
  std::optional<protocol::BundleEnvelope> bundle;
  {
    std::lock_guard lock(mu_);
    bundle = bundle_;
  }
  trust::AgentIdentity identity;
  if (host_) {
    identity.DeviceID = trust::DeviceID(spki_);
    identity.Mode = "unattended";
  } else {
    identity.AgentKey = spki_;
    identity.Mode = "attended";
  }
  trust::OfferInput input;
  input.Bundle = bundle ? &*bundle : nullptr;
  input.DescriptorB64 = offer.DescriptorB64;
  input.Proof = offer.Proof.text;
  input.SDP = offer.SDP;
  input.Chain = offer.Chain.text;
  trust::Checked<trust::Verified> checked = trust::CheckOffer(o_.Policy, &nonces_, identity, input);
  // A failed check is a final refusal: the run ends decided.
  if (checked.reject) {
    reject(sid, &checked.value, *checked.reject, true);
    return;
  }
  const trust::Verified& v = checked.value;
  // A missing descriptor or another session id is refused but not final, so the run goes on.
  if (!v.Descriptor || v.Descriptor->SessionID != sid) {
    reject(sid, &v, trust::Reject{"C6", "bad_descriptor", "sessie-id van het bericht wijkt af van de descriptor"},
           false);
    return;
  }

  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    // Only one session at a time, and none while closing. Without a factory the offer still gets a
    // session, of the UnavailableSession kind.
    if (!active_ && !closing_) {
      SessionInit init{sid, v, offer, shared_from_this()};
      s = o_.NewSession ? o_.NewSession(std::move(init)) : std::make_shared<UnavailableSession>(std::move(init));
      active_ = s;
    }
  }
  if (!s) {
    reject(sid, &v, BusyRefusal(), false);
    return;
  }
  notifyActive(true);

  if (host_) {
    if (auto* avail = dynamic_cast<Availability*>(o_.Platform.get())) {
      const Unavailability u = avail->Unavailable();
      // The slot is freed before the refusal, which is not final: the host keeps taking offers.
      if (!u.reason.empty()) {
        ClearActive(s.get());
        reject(sid, &v, HostUnavailable(u), false);
        return;
      }
    }
  } else {
    const std::string& name = v.Operator->Name;
    const std::string& org = v.Operator->Org;
    out(name + " van " + org + " vraagt toestemming om uw computer over te nemen.\n");
    const ConsentResult answer =
        o_.Platform ? o_.Platform->Consent(ctx_.token(), name, org, o_.ConsentTimeout) : kConsentRefused;
    // Both answers are final refusals: decided before the session is cleared, so that a
    // run waiting for this session (its connection already gone) returns decided.
    if (answer == kConsentTimedOut) {
      finish(kDecided);
      ClearActive(s.get());
      // Whole seconds for the message, e.g. 180 with the default timeout.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(o_.ConsentTimeout).count();
      reject(sid, &v, trust::reject("C12", "consent_timeout", "geen antwoord binnen {} seconden", secs), true);
      return;
    }
    if (answer != kConsentAllowed) {
      finish(kDecided);
      ClearActive(s.get());
      reject(sid, &v, trust::Reject{"C12", "consent_denied", "de klant klikte op Weigeren"}, true);
      return;
    }
  }

  // The session ended meanwhile (its connection gone during the question) or the run was
  // cancelled. The slot is freed and no reject message is sent.
  if (s->Ended().stop_requested() || ctx_.cancelled()) {
    ClearActive(s.get());
    return;
  }
  if (o_.Log) {
    LogEntry e;
    e.Operator = v.Operator->ID;
    e.Credential = v.Credential ? v.Credential->Label : "";
    e.Mode = v.Descriptor->Mode;
    e.Outcome = std::string(kOutcomeAccepted);
    e.SessionID = EncodeB64(v.Descriptor->SessionID);
    o_.Log->Add(std::move(e));
  }
  // The run is decided before Start, so a start failure ends the session rather than leaving the
  // run undecided.
  finish(kDecided);
  if (Error err = s->Start()) {
    Say("De verbinding kon niet worden opgezet: " + err.text());
    s->End("opzetten mislukt", true);
  }
}

// v may be null or partly filled, and each log field comes only from parts present. The mode falls
// back to the run's own. The send result is ignored, so the refusal is logged and shown even
// without a connection.
void Agent::reject(std::span<const uint8_t> sid, const trust::Verified* v, const trust::Reject& refusal, bool final) {
  if (o_.Log) {
    LogEntry e;
    if (v != nullptr && v->Operator) e.Operator = v->Operator->ID;
    if (v != nullptr && v->Credential) e.Credential = v->Credential->Label;
    if (v != nullptr && v->Descriptor) {
      e.Mode = v->Descriptor->Mode;
      e.SessionID = EncodeB64(v->Descriptor->SessionID);
    }
    if (e.Mode.empty()) e.Mode = host_ ? "unattended" : "attended";
    e.Outcome = std::string(kOutcomeRefused);
    e.Reason = refusal.Reason;
    e.Check = refusal.Check;
    e.Detail = refusal.Detail;
    o_.Log->Add(std::move(e));
  }
  (void)send(protocol::kReject, sid, protocol::Reject{refusal.Reason});
  Say(rejectText(refusal));
  if (final) {
    finish(kDecided);
    stopAfterReject();
  }
}

// Only attended runs close the connection after a final refusal, and not while a session holds the
// slot.
void Agent::stopAfterReject() {
  if (host_) return;
  {
    std::lock_guard lock(mu_);
    if (active_) return;
  }
  rv_.Close(1000, "geweigerd");
}

}  // namespace orvanta::agent
