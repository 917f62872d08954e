/*
 * Puts the ICE agent's two halves together. IceAgent is a thin front over a shared Impl, which
 * owns the gatherer and the check list. Impl routes each new local candidate to the owner, always
 * on a later loop turn, and to the check list, and routes each incoming datagram to the check list
 * with the current monotonic time. The check list's state changes and packets go to the owner
 * directly. One repeating timer ticks both halves. Close cuts the link to the owner, so handlers
 * still queued for the shared Impl reach nothing.
 */
#include "rtc/layers/ice_agent.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rtc/layers/ice_gatherer.h"

namespace orvanta::rtc {

namespace asio = boost::asio;
// Shared so that posted tasks and timer handlers keep the state alive even after the IceAgent
// itself is gone.
struct IceAgent::Impl : std::enable_shared_from_this<IceAgent::Impl> {
  Impl(asio::io_context& io, IceSettings settings, std::optional<IceServer> server, Clock& clock, IceAgent* owner)
      : io(io),
        clock(clock),
        owner(owner),
        gatherer(io, settings, std::move(server), clock),
        checklist(settings, gatherer),
        tick(io) {}

  asio::io_context& io;
  Clock& clock;
  IceAgent* owner;
  IceGatherer gatherer;
  IceChecklist checklist;
  asio::steady_timer tick;
  // Once set, it stays set; every later call or queued handler checks it and does nothing.
  bool closed = false;
  bool ticking = false;

  // The halves call back synchronously; each call holds the agent's state alive, so that
  // a callback of the owner may even drop the agent.
  void Wire() {
    // Runs after construction, because weak_from_this needs the shared_ptr that owns this Impl.
    std::weak_ptr<Impl> weak = weak_from_this();
    gatherer.on_candidate = [weak](const Candidate& c, int base) {
      if (auto self = weak.lock()) {
        self->Emit(c);
        self->checklist.AddLocal(c, base);
      }
    };
    gatherer.on_gathered = [weak] {
      if (auto self = weak.lock()) self->Emit(std::nullopt);
    };
    gatherer.on_base_failed = [weak](int base) {
      if (auto self = weak.lock()) self->checklist.FailBase(base);
    };
    gatherer.on_datagram = [weak](int base, const Endpoint4& from, std::span<const uint8_t> data) {
      if (auto self = weak.lock()) self->checklist.OnDatagram(base, from, data, self->clock.Monotonic());
    };
    // These two capture this directly; the null check on owner means nothing reaches the owner
    // after Close.
    checklist.on_state = [this](IceState s) {
      if (owner != nullptr && owner->on_state) owner->on_state(s);
    };
    checklist.on_packet = [this](std::span<const uint8_t> data) {
      if (!closed && owner != nullptr && owner->on_packet) owner->on_packet(data);
    };
  }

  // Candidates reach the owner on a later turn of the loop, never inside its own call.
  void Emit(std::optional<Candidate> c) {
    // The copy of self keeps Impl alive until the task runs; closed is checked at run time, so
    // candidates queued before Close are dropped.
    asio::post(io, [self = shared_from_this(), c = std::move(c)] {
      if (!self->closed && self->owner != nullptr && self->owner->on_candidate) self->owner->on_candidate(c);
    });
  }

  void Gather() {
    if (closed) return;
    gatherer.Gather();
    // A single tick chain, however often Gather is called.
    if (!ticking) {
      ticking = true;
      ScheduleTick();
    }
  }

  void ScheduleTick() {
    tick.expires_after(IceChecklist::kPacing);
    tick.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed) return;
      auto now = self->clock.Monotonic();
      self->gatherer.OnTimer(now);
      self->checklist.OnTimer(now);
      // Re-armed only while open; Close cancels the wait, and the handler then returns on its
      // error code.
      if (!self->closed) self->ScheduleTick();
    });
  }

  void Restart() {
    if (closed) return;
    checklist.Restart(clock.Monotonic());
    // The same sockets and allocation serve the new generation: announce them again.
    for (const auto& c : gatherer.candidates()) Emit(c);
    // End of gathering is announced again only if gathering has already finished; otherwise the
    // gatherer's own on_gathered does it later.
    if (gatherer.gathered()) Emit(std::nullopt);
  }

  void Close() {
    // Idempotent; owner is cleared so that no callback reaches the owner after this point.
    if (closed) return;
    gatherer.Close();
    checklist.Close();
    closed = true;
    owner = nullptr;
    tick.cancel();
  }
};

IceAgent::IceAgent(asio::io_context& io, IceSettings settings, std::optional<IceServer> server, Clock& clock)
    : impl_(std::make_shared<Impl>(io, std::move(settings), std::move(server), clock, this)) {
  // Wire must run once impl_ exists, since it needs the shared_ptr.
  impl_->Wire();
}

// Close here clears the owner pointer, so an Impl kept alive by queued handlers never calls into
// the destroyed IceAgent.
IceAgent::~IceAgent() { impl_->Close(); }

const std::string& IceAgent::local_ufrag() const { return impl_->checklist.local_ufrag(); }
const std::string& IceAgent::local_pwd() const { return impl_->checklist.local_pwd(); }

void IceAgent::SetRemoteCredentials(std::string ufrag, std::string pwd) {
  impl_->checklist.SetRemoteCredentials(std::move(ufrag), std::move(pwd));
}

void IceAgent::Gather() { impl_->Gather(); }
void IceAgent::AddRemoteCandidate(const Candidate& c) { impl_->checklist.AddRemoteCandidate(c); }
Error IceAgent::Send(std::span<const uint8_t> datagram) {
  return impl_->checklist.Send(datagram, impl_->clock.Monotonic());
}
void IceAgent::Restart() { impl_->Restart(); }
void IceAgent::Close() { impl_->Close(); }
IceState IceAgent::state() const { return impl_->checklist.state(); }
void IceAgent::SetControlling(bool controlling) { impl_->checklist.SetControlling(controlling); }
std::optional<IcePairStats> IceAgent::SelectedPair() const { return impl_->checklist.SelectedPair(); }

}  // namespace orvanta::rtc
