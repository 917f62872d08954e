/*
 * Routes each server envelope to its handler by type. Until a welcome is accepted only welcome,
 * error and host_challenge get through; the welcomed_ flag, the active session and the offer
 * window are shared under mu_. Welcome checks the check code and verifies the bundle before the
 * agent counts as welcomed. Nonce requests and offers share one rate limit, and offers run on
 * their own workers.
 */
#include "agent/agent_run.h"

#include "base/quote.h"
#include "protocol/signed.h"
#include "protocol/wol.h"

namespace orvanta::agent {

namespace {

// Nonce requests and offers together may number at most kOffersPerWindow in each 60 s window; see
// allowOffer.
constexpr Duration kOfferWindow = std::chrono::seconds(60);
constexpr int kOffersPerWindow = 20;

// Maps a server error code to the Dutch line spoken to the user; any unknown code gets the generic
// last line.
std::string errorText(std::string_view code) {
  if (code == "queue_full") return "De wachtrij van KESTAMIR is vol. Probeer het over een paar minuten opnieuw.";
  if (code == "queue_full_ip") return "Er wachten al te veel pc's vanaf dit adres.";
  if (code == "queue_timeout") return "Er heeft te lang niemand verbonden.";
  if (code == "unsupported") return "Deze versie van Orvanta wordt niet meer ondersteund. Vraag KESTAMIR om een nieuwe.";
  if (code == "enroll_refused") return "Aanmelden is geweigerd.";
  if (code == "device_unknown") return "Deze pc is onbekend of nog niet goedgekeurd.";
  if (code == "busy") return "Er loopt al een sessie.";
  if (code == "bad_request") return "De server begreep het verzoek niet.";
  return "Er ging iets mis bij de server van KESTAMIR.";
}

}  // namespace

// Returns the active session only when its ID equals sid byte for byte; any other sid gives
// nullptr, so handle drops late messages for an ended session silently.
std::shared_ptr<Session> Agent::session(std::span<const uint8_t> sid) {
  std::lock_guard lock(mu_);
  if (active_ && std::ranges::equal(active_->ID(), sid)) return active_;
  return nullptr;
}

// A fixed window, not a sliding one: it restarts at the first request more than 60 s after its
// start. Example: 20 requests at 0 s pass, a 21st at 30 s is refused, and one at 61 s opens a new
// window and passes. Refused requests still count.
bool Agent::allowOffer() {
  std::lock_guard lock(mu_);
  const MonoTime now = clock().Monotonic();
  if (!offerWindow_ || now - *offerWindow_ > kOfferWindow) {
    offerWindow_ = now;
    offerCount_ = 0;
  }
  return ++offerCount_ <= kOffersPerWindow;
}

Error Agent::handle(const protocol::Envelope& env) {
  // Read once under mu_ and then used unlocked; welcome sets it under the same lock.
  bool welcomed;
  {
    std::lock_guard lock(mu_);
    welcomed = welcomed_;
  }
  const std::string_view t = env.T;
  if (!welcomed && t != protocol::kWelcome && t != protocol::kError && t != protocol::kHostChallenge)
    return Error("bericht vóór welcome");

  if (t == protocol::kWelcome) {
    if (welcomed) return Error("tweede welcome");
    protocol::Welcome w;
    if (Error err = protocol::DecodeD(env, w)) return err;
    return welcome(w);
  }
  if (t == protocol::kError) {
    protocol::Error e;
    if (Error err = protocol::DecodeD(env, e)) return err;
    serverError(e);
    return {};
  }
  // hostChallenge gets welcomed so that it can refuse a challenge that comes after the welcome.
  if (t == protocol::kHostChallenge) return hostChallenge(env, welcomed);
  if (t == protocol::kNonceReq) {
    // The sid must be exactly 16 bytes; the nonce goes back under the same sid.
    if (env.Sid.size() != 16) return Error("nonce_req zonder sid");
    if (!allowOffer()) return Error("te veel verzoeken om een sessie");
    protocol::NonceReq req;
    if (Error err = protocol::DecodeD(env, req)) return err;
    Result<std::vector<uint8_t>> nonce = nonces_.Issue();
    if (!nonce) return nonce.error();
    return send(protocol::kNonce, env.Sid, protocol::NonceMsg{std::move(*nonce)});
  }
  if (t == protocol::kOffer) {
    if (env.Sid.size() != 16) return Error("offer zonder sid");
    if (!allowOffer()) return Error("te veel verzoeken om een sessie");
    protocol::Offer offer;
    if (Error err = protocol::DecodeD(env, offer)) return err;
    // The offer is handled on a worker from offerWorkers_. When spawn reports that it started none
    // and the agent is not cancelled, the server gets a busy refusal for this sid.
    const bool started = spawn(
        [this, sid = env.Sid, offer = std::move(offer)](std::stop_token) mutable {
          handleOffer(std::move(sid), std::move(offer));
        },
        &offerWorkers_);
    if (!started && !ctx_.cancelled())
      reject(env.Sid, nullptr, BusyRefusal(), false);
    return {};
  }
  if (t == protocol::kReoffer) {
    protocol::Renegotiate r;
    if (Error err = protocol::DecodeD(env, r)) return err;
    if (Error err = r.Validate()) return err;
    // Renegotiate, ICE and end reach only a matching active session; for any other sid they are
    // decoded and then dropped.
    if (auto s = session(env.Sid)) s->Renegotiate(std::move(r.SDP));
    return {};
  }
  if (t == protocol::kICE) {
    protocol::ICE ice;
    if (Error err = protocol::DecodeD(env, ice)) return err;
    if (auto s = session(env.Sid)) s->AddCandidate(ice.Candidate);
    return {};
  }
  if (t == protocol::kEnd) {
    protocol::End end;
    if (Error err = protocol::DecodeD(env, end)) return err;
    if (auto s = session(env.Sid)) s->End("einde via de server", false);
    return {};
  }
  if (t == protocol::kWol) {
    // Accepted only in host mode and without a sid; without an OnWake handler it is validated and
    // ignored.
    if (!host_ || !env.Sid.empty()) return Error("wol onverwacht");
    protocol::Wol wol;
    if (Error err = protocol::DecodeD(env, wol)) return err;
    if (Error err = wol.Validate()) return err;
    if (o_.OnWake) spawn([this, wol = std::move(wol)](std::stop_token s) { o_.OnWake(wol, s); }, &wakeWorkers_);
    return {};
  }
  return Error("onbekend berichttype " + Quote(t));
}

Error Agent::welcome(const protocol::Welcome& w) {
  // A host must get no check code, while an attended agent must get a valid one.
  if (host_) {
    if (!w.CheckCode.empty()) return Error("Host kreeg een controlecode");
  } else if (!protocol::ValidCheckCode(w.CheckCode)) {
    return Error("controlecode ongeldig");
  }
  // A missing or refused bundle finishes the run as fatal before the error is returned.
  if (!w.Bundle) {
    finish(kFatal);
    Say("De server heeft geen bundel met operators. KESTAMIR kan nu geen verbinding maken.");
    return Error("geen bundel");
  }
  trust::Checked<std::shared_ptr<const trust::Bundle>> checked = trust::VerifyBundle(o_.Policy, &*w.Bundle);
  if (checked.reject) {
    finish(kFatal);
    out("bundel geweigerd: " + sanitize(checked.reject->Detail, 120) + "\n");
    Say("De bundel van de server is niet geldig (" + checked.reject->Reason + ").");
    return Error("bundel geweigerd: " + checked.reject->Reason);
  }
  {
    // Set only after the bundle passes, so a refused welcome leaves welcomed_ false.
    std::lock_guard lock(mu_);
    welcomed_ = true;
    bundle_ = *w.Bundle;
  }
  if (o_.OnBundle && checked.value) o_.OnBundle(*checked.value);
  if (host_) {
    Say("Verbonden met KESTAMIR; Wendrix staat klaar.");
    // healthOnce_ starts the health worker at most once for this Agent.
    std::call_once(healthOnce_, [this] {
      if (o_.OnHealth) spawn([this](std::stop_token s) { o_.OnHealth(*this, s); });
    });
    return {};
  }
  const std::string& c = w.CheckCode;
  // The code is split after its third character, so a code abcdef is printed as "abc def".
  out("\nKESTAMIR weet dat u hulp nodig hebt. Controlecode: " + c.substr(0, 3) + " " + c.substr(3) + "\n\n");
  out("Noem deze code als KESTAMIR erom vraagt. Laat dit venster open.\n");
  o_.UI->CheckCode(c);
  return {};
}

void Agent::serverError(const protocol::Error& e) {
  out("melding van de server: " + sanitize(e.Code, 32) + ": " + sanitize(e.Message, 200) + "\n");
  Say(errorText(e.Code));
  // Only unsupported ends the run; other codes are only printed and spoken.
  if (e.Code == "unsupported") finish(kFatal);
}

}  // namespace orvanta::agent
