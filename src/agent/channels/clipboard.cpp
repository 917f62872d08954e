/*
 * Keeps the local clipboard and the console's in step. The worker's Run loop polls every 300 ms
 * and applies jobs from the console. Poll notices a changed sequence number, reads and sanitizes
 * the content, and Send streams it as "begin", pieces and "end", waiting for the channel to drain.
 * HandleText and HandleBinary assemble incoming transfers under mu_; a complete one becomes job_,
 * and wake_ wakes the worker. Apply sanitizes and writes the job, answers "ack" or "nack", and
 * records the new sequence number so the change is not sent back.
 */
#include "agent/channels/clipboard.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "agent/channels/dib.h"
#include "base/unicode.h"
#include "json/json.h"
#include "protocol/channels.h"

namespace orvanta::agent {

Error ErrClipTooBig() { return Error("te groot", kClipTooBig); }

namespace {
inline constexpr Sentinel kClipTextTooBigToRead{"clip text too big to read"};
inline constexpr Sentinel kClipPictureTooBigToRead{"clip picture too big to read"};
}  // namespace

// Any type other than image/png is marked as text.
Error ErrClipTooBigToRead(std::string_view mime) {
  return Error("te groot", mime == "image/png" ? kClipPictureTooBigToRead : kClipTextTooBigToRead);
}

// Poll uses this to tell which type to report as "too_big".
const char* ClipTooBigToRead(const Error& e) {
  if (e.Is(kClipTextTooBigToRead)) return "text/plain";
  if (e.Is(kClipPictureTooBigToRead)) return "image/png";
  return nullptr;
}
Error ErrClipInvalid() { return Error("ongeldige inhoud", kClipInvalid); }

// Both results are literals, so .data() is zero-terminated and safe to pass to printf.
std::string_view ClipKind(std::string_view mime) { return mime == "image/png" ? "afbeelding" : "tekst"; }

Result<ClipData> SanitizeClip(const ClipData& content) {
  if (content.mime == "text/plain") {
    // The size is checked before the UTF-8 scan.
    if (content.data.size() > kMaxClipTextSize) return Fail(ErrClipTooBig());
    if (!ValidUtf8(AsText(content.data))) return Fail(ErrClipInvalid());
    ClipData out{"text/plain", {}, nullptr};
    out.data.reserve(content.data.size());
    // NUL bytes are removed, not refused: "a\0b" becomes "ab". A text made only of NULs ends up
    // empty and is refused.
    std::copy_if(content.data.begin(), content.data.end(), std::back_inserter(out.data),
                 [](uint8_t c) { return c != 0; });
    if (out.data.empty()) return Fail(ErrClipInvalid());
    return out;
  }
  // Any type other than these two is invalid.
  if (content.mime != "image/png") return Fail(ErrClipInvalid());

  std::shared_ptr<const Picture> pic;
  // PNG bytes take precedence; the decoded picture is used only when there are no bytes.
  if (!content.data.empty()) {
    if (content.data.size() > kMaxClipPNG) return Fail(ErrClipTooBig());
    auto decoded = DecodePNG(content.data);
    // The decoder's size error becomes ErrClipTooBig; every other decode error becomes
    // ErrClipInvalid.
    if (!decoded) return Fail(decoded.error().Is(kPictureTooBig) ? ErrClipTooBig() : ErrClipInvalid());
    pic = std::make_shared<const Picture>(std::move(*decoded));
  } else {
    pic = content.picture;
    if (!pic) return Fail(ErrClipInvalid());
  }
  // Pictures from either source must pass the dimension check before they are encoded again.
  if (!ClipDimsOK(pic->W, pic->H)) return Fail(ErrClipTooBig());
  auto png = EncodePNG(*pic, kMaxClipPNG);
  if (!png) return Fail(png.error().Is(kPictureTooBig) ? ErrClipTooBig() : ErrClipInvalid());
  return ClipData{"image/png", std::move(*png), std::move(pic)};
}

namespace {

// The format attribute lets the compiler check the arguments. The first vsnprintf only measures
// the output, and va_copy keeps a second list because the first is used up. A zero or negative
// length writes nothing.
[[gnu::format(printf, 2, 3)]] void Printf(Writer& w, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(size_t(n));
    w.Write(text);
  }
  va_end(again);
}

}  // namespace

// lastSeq_ starts at the current sequence number, so content already on the clipboard counts as
// seen.
ClipSession::ClipSession(Clipboard& cb, ChannelSender& tx, Writer& out, std::stop_token done, Clock& clock)
    : cb_(cb), tx_(tx), out_(out), clock_(clock), lastSeq_(cb.Seq()), worker_(std::move(done)) {}

void ClipSession::Start() {
  worker_.Start([this](std::stop_token stop) { Run(stop); });
}

// A clipboard without the ClipGate interface is always allowed.
bool ClipSession::Allowed() {
  auto* gate = dynamic_cast<ClipGate*>(&cb_);
  return !gate || gate->ClipAllowed();
}

// Returns the encode or send error; callers treat a non-empty Error as failure.
Error ClipSession::SendJSON(std::string_view kind, int64_t id, std::string_view mime, int64_t size) {
  protocol::ClipMsg m{std::string(kind), id, std::string(mime), size};
  auto text = json::Encode(m);
  if (!text) return text.error();
  return tx_.SendText(*text);
}

// ---- Local to console ----------------------------------------------------------------

void ClipSession::Run(std::stop_token stop) {
  // The first poll comes one interval after the worker starts.
  MonoTime tick = clock_.Monotonic() + kClipPollEvery;
  while (!stop.stop_requested()) {
    std::optional<Job> job;
    std::stop_source wake;
    {
      std::lock_guard lock(mu_);
      // wake_ is replaced only while no job is waiting, so a job queued after this point fires the
      // very source that this sleep watches.
      job = std::exchange(job_, std::nullopt);
      if (!job) wake_ = wake;
    }
    if (job) {
      Apply(*job);
      continue;
    }
    const MonoTime now = clock_.Monotonic();
    if (now < tick) {
      // The session's stop also fires wake, which ends the sleep; the link is removed when it goes
      // out of scope.
      std::stop_callback link(stop, [&wake] { wake.request_stop(); });
      clock_.SleepFor(tick - now, wake.get_token());
      continue;
    }
    Poll(stop);
    // Ticks that passed meanwhile are dropped, as a ticker does.
    tick += kClipPollEvery;
    const MonoTime after = clock_.Monotonic();
    // For example, with tick at 300 ms and a poll that ends at 950 ms, tick becomes 600 ms, which
    // has passed, so the next tick is 1250 ms.
    if (tick <= after) tick = after + kClipPollEvery;
  }
}

void ClipSession::Poll(std::stop_token stop) {
  // While the channel is backed up, lastSeq_ is left alone, so the change is still seen on a later
  // poll.
  if (tx_.BufferedAmount() > kClipBufferedHigh) return;
  // nextSend_ spaces transfers 300 ms apart after text and 1 s apart after a picture or a
  // "too_big".
  if (clock_.Monotonic() < nextSend_) return;
  const uint32_t seq = cb_.Seq();
  {
    std::lock_guard lock(mu_);
    if (seq == lastSeq_) return;
    lastSeq_ = seq;  // a failed read is not tried again until the clipboard changes
  }
  // A refused read still uses up the sequence number, so this content is never sent later.
  if (!Allowed()) return;
  auto tooBig = [&](std::string_view mime) {
    Printf(out_, "[klembord] naar de operator: %s te groot, niet verstuurd\n", ClipKind(mime).data());
    (void)SendJSON("too_big", 0, mime);
    nextSend_ = clock_.Monotonic() + kClipAfterPicture;
  };
  auto read = cb_.Read();
  if (!read) {
    if (const char* mime = ClipTooBigToRead(read.error())) tooBig(mime);
    return;
  }
  // An empty optional means there is nothing to send.
  if (!*read) return;
  const ClipData& content = **read;
  auto checked = SanitizeClip(content);
  if (!checked) {
    // Only size problems are reported to the console; invalid content is dropped without a
    // message.
    if (checked.error().Is(kClipTooBig)) tooBig(content.mime);
    return;
  }
  Send(*checked, stop);
  nextSend_ = clock_.Monotonic() + (checked->mime == "image/png" ? kClipAfterPicture : kClipAfterText);
}

void ClipSession::Send(const ClipData& d, std::stop_token stop) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // The id counts 1 to kClipMaxID: from 0 it becomes 1, and from kClipMaxID it wraps to
    // kClipMaxID % kClipMaxID + 1 = 1.
    outID_ = outID_ % kClipMaxID + 1;
    id = outID_;
  }
  // On any send error the transfer is abandoned without "end".
  if (SendJSON("begin", id, d.mime, static_cast<int64_t>(d.data.size()))) return;
  for (size_t at = 0; at < d.data.size(); at += kClipPiece) {
    if (!WaitDrain(stop)) return;
    const size_t n = std::min(kClipPiece, d.data.size() - at);
    if (tx_.Send(std::span(d.data).subspan(at, n))) return;
  }
  if (SendJSON("end", id)) return;
  Printf(out_, "[klembord] naar de operator: %s, %llu bytes\n", ClipKind(d.mime).data(),
         static_cast<unsigned long long>(d.data.size()));
}

// Returns true once the queue is at or below kClipBufferedHigh; returns false after 30 s or when
// stop fires during a sleep.
bool ClipSession::WaitDrain(std::stop_token stop) {
  const MonoTime deadline = clock_.Monotonic() + kClipDrainLimit;
  for (;;) {
    if (tx_.BufferedAmount() <= kClipBufferedHigh) return true;
    if (clock_.Monotonic() >= deadline) return false;
    if (!clock_.SleepFor(kClipDrainStep, stop)) return false;
  }
}

// ---- Console to local ----------------------------------------------------------------

void ClipSession::ForgetIncomingLocked() {
  // An inID_ of 0 means no transfer; assigning a fresh Bytes releases the buffer's memory.
  inID_ = 0;
  inMime_.clear();
  inSize_ = 0;
  inBuf_ = Bytes();
}

void ClipSession::HandleText(std::string_view text) {
  // Oversized text is dropped without being decoded.
  if (text.size() > protocol::kMaxClipText) return;
  protocol::ClipMsg m;
  if (json::DecodeLenient(text, m)) return;
  int64_t nack = 0;
  {
    std::lock_guard lock(mu_);
    if (m.K == "begin") {
      // A limit of 0 marks a type that cannot cross.
      const int64_t limit = protocol::MaxClipSize(m.Mime);
      // A bad or over-rate "begin" also cancels any transfer in progress, without a "nack".
      if (m.ID < 1 || m.ID > kClipMaxID || limit == 0 || m.Size < 1 || m.Size > limit ||
          !inRate_.Allow(clock_.Monotonic(), kClipBeginRate)) {
        ForgetIncomingLocked();
        return;
      }
      // This transfer replaces any one in progress.
      ForgetIncomingLocked();
      inID_ = m.ID;
      inMime_ = m.Mime;
      inSize_ = m.Size;
      inBuf_.reserve(static_cast<size_t>(m.Size));
    } else if (m.K == "end") {
      // An "end" for no transfer or another id is ignored.
      if (inID_ == 0 || m.ID != inID_) return;
      Job job{{inMime_, std::move(inBuf_), nullptr}, inID_};
      // More bytes than announced never get here, because HandleBinary forgets such a transfer. So
      // a failed check here means the transfer came up short, and that earns a "nack".
      const bool whole = static_cast<int64_t>(job.d.data.size()) == inSize_;
      ForgetIncomingLocked();
      if (!whole) {
        nack = job.id;
      } else {
        job_ = std::move(job);  // an older content not yet written is dropped unanswered
        // Fires wake_ to cut the worker's sleep short so it applies the job at once.
        wake_.request_stop();
      }
    }
  }
  // Not under the lock.
  if (nack != 0) (void)SendJSON("nack", nack);
}

void ClipSession::HandleBinary(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  // Pieces that arrive with no transfer open are dropped.
  if (inID_ == 0) return;
  // For example, with 100 bytes announced and 90 held, a 20-byte piece exceeds the 10 that remain,
  // and the transfer is dropped.
  if (data.empty() || data.size() > kClipPiece ||
      static_cast<int64_t>(data.size()) > inSize_ - static_cast<int64_t>(inBuf_.size())) {
    ForgetIncomingLocked();
    return;
  }
  inBuf_.insert(inBuf_.end(), data.begin(), data.end());
}

void ClipSession::Apply(const Job& job) {
  // The gate is checked again when the job is applied, not only when the transfer arrived.
  if (!Allowed()) {
    (void)SendJSON("nack", job.id);
    return;
  }
  const char* kind = ClipKind(job.d.mime).data();
  auto checked = SanitizeClip(job.d);
  if (!checked) {
    Printf(out_, "[klembord] van de operator: %s geweigerd (%s)\n", kind, checked.error().text().c_str());
    (void)SendJSON("nack", job.id);
    return;
  }
  // Write returns the sequence number that the write produced.
  auto seq = cb_.Write(*checked);
  if (!seq) {
    Printf(out_, "[klembord] van de operator: %s niet gezet (%s)\n", kind, seq.error().text().c_str());
    (void)SendJSON("nack", job.id);
    return;
  }
  {
    std::lock_guard lock(mu_);
    lastSeq_ = *seq;  // the change just made is not sent back
  }
  Printf(out_, "[klembord] van de operator: %s, %llu bytes\n", kind,
         static_cast<unsigned long long>(checked->data.size()));
  (void)SendJSON("ack", job.id);
}

}  // namespace orvanta::agent
