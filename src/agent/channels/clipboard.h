#pragma once
// The "clip" channel: keeps the computer's clipboard and the console's in step, both
// ways, for plain text and pictures. Local changes are found by watching the clipboard's
// sequence number every 300 ms and go out as a transfer ("begin", binary pieces of at
// most 16 KiB, "end"); transfers from the console are collected, checked, written to the
// clipboard by the worker and answered "ack" or "nack". Every picture is decoded and
// encoded again as PNG before it crosses, either way.
//
// Lifetimes: the clipboard, the sender, the writer and the clock outlive the session.
// Destroying the session stops its worker and waits for it; the channel's message
// events must not reach it during or after destruction.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/capabilities.h"
#include "agent/channel.h"
#include "agent/channels/worker.h"
#include "agent/text_log.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace orvanta::agent {

inline constexpr Sentinel kClipTooBig{"clip too big"};
inline constexpr Sentinel kClipInvalid{"clip invalid"};
// "te groot" and "ongeldige inhoud".
Error ErrClipTooBig();
Error ErrClipInvalid();
// A Clipboard's Read error for a local content too large even to read ("te groot"),
// marked with the type the content has, so that the console is told "too_big" as for a
// content too large to send.
Error ErrClipTooBigToRead(std::string_view mime);
// The type that such an error carries; nullptr for any other error.
const char* ClipTooBigToRead(const Error& e);

// The largest PNG that crosses, either way (4 MiB minus 1 KiB).
inline constexpr size_t kMaxClipPNG = 4 * 1024 * 1024 - 1024;
// The largest text that crosses, either way.
inline constexpr size_t kMaxClipTextSize = 1024 * 1024;
// Pieces of a transfer.
inline constexpr size_t kClipPiece = 16 * 1024;
// Polling pauses and the sender waits while more than this is queued on the channel.
inline constexpr uint64_t kClipBufferedHigh = 1024 * 1024;
// Transfer ids run from 1 to this and start again at 1.
inline constexpr int64_t kClipMaxID = 1 << 30;
inline constexpr Duration kClipPollEvery = std::chrono::milliseconds(300);
inline constexpr Duration kClipAfterText = std::chrono::milliseconds(300);
inline constexpr Duration kClipAfterPicture = std::chrono::seconds(1);
inline constexpr Duration kClipDrainStep = std::chrono::milliseconds(20);
inline constexpr Duration kClipDrainLimit = std::chrono::seconds(30);
// "begin" messages from the console per one-second window.
inline constexpr int64_t kClipBeginRate = 4;

// Checks a content and makes the form that crosses: a text of valid UTF-8 without NUL
// characters, or a PNG encoded afresh (from the PNG bytes, or from the decoded picture
// when there are none). Errors: ErrClipTooBig, ErrClipInvalid.
Result<ClipData> SanitizeClip(const ClipData& content);

// "afbeelding" for a PNG, "tekst" for anything else (zero-terminated).
std::string_view ClipKind(std::string_view mime);

class ClipSession {
 public:
  // The sequence number the clipboard has now counts as seen, so content that is on the
  // clipboard already is not sent until the clipboard changes.
  ClipSession(Clipboard& cb, ChannelSender& tx, Writer& out, std::stop_token done, Clock& clock);
  ~ClipSession() = default;
  ClipSession(const ClipSession&) = delete;
  ClipSession& operator=(const ClipSession&) = delete;

  // Starts the worker on the first call; it runs until the session's done fires.
  void Start();
  // The channel's message events, on its delivery thread.
  void HandleText(std::string_view text);
  void HandleBinary(std::span<const uint8_t> data);

 private:
  struct Job {
    ClipData d;
    int64_t id = 0;
  };

  void Run(std::stop_token stop);
  void Poll(std::stop_token stop);
  void Send(const ClipData& d, std::stop_token stop);
  bool WaitDrain(std::stop_token stop);
  Error SendJSON(std::string_view kind, int64_t id, std::string_view mime = {}, int64_t size = 0);
  void Apply(const Job& job);
  bool Allowed();
  void ForgetIncomingLocked();

  Clipboard& cb_;
  ChannelSender& tx_;
  Writer& out_;
  Clock& clock_;

  std::mutex mu_;  // the incoming transfer, lastSeq_, the job and the worker's wake-up
  int64_t inID_ = 0;
  std::string inMime_;
  int64_t inSize_ = 0;
  Bytes inBuf_;
  BucketLimiter inRate_;
  int64_t outID_ = 0;
  uint32_t lastSeq_ = 0;
  std::optional<Job> job_;
  std::stop_source wake_;  // fired when a job is queued

  // Worker only.
  MonoTime nextSend_{};

  ChannelWorker worker_;  // last: stopped and joined before the rest goes
};

}  // namespace orvanta::agent
