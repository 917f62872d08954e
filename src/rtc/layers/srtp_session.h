#pragma once
// SRTP and SRTCP (SRTP_AES128_CM_SHA1_80) for one peer connection, over libsrtp2.
//
// Once DTLS is connected the peer connection makes the session from
// DtlsTransport::ExportSrtpKeys(); as DTLS client our write key is the client key, which
// is what the export hands back as the local key. Outgoing RTP from the video track and
// our RTCP (sender reports) go through ProtectRtp and ProtectRtcp before they are sent on
// the selected pair; the protected RTP bytes are what the NACK history keeps, so a
// retransmission is sent again as it stands and never protected twice. Incoming datagrams
// that the first byte marks as RTP are split by IsRtcp (rtcp.h): RTCP goes through
// UnprotectRtcp and then ParseRtcp, incoming SRTP media is dropped without decrypting.
// UnprotectRtp exists for test peers that receive our media.
//
// All calls are safe from any thread: the outgoing and the incoming context each have
// their own lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "rtc/layers/dtls.h"

namespace orvanta::rtc {

class SrtpSession {
 public:
  // Room that protection may add at the end of a packet (authentication tag, SRTCP index
  // and MKI); a buffer with this much spare capacity is never reallocated.
  static constexpr size_t kMaxTrailer = 148;

  // Starts libsrtp's one-time set-up in the background, so that the first Create (right
  // after the DTLS handshake) does not wait for it; Create works without it.
  static void Prepare();
  // Keys of 16 bytes and salts of 14 bytes, as the DTLS export gives them.
  static Result<std::unique_ptr<SrtpSession>> Create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Each turns the plain packet in `packet` into the protected one, or the other way
  // round; on an error the contents of `packet` are unspecified.
  Error ProtectRtp(std::vector<uint8_t>& packet);
  Error ProtectRtcp(std::vector<uint8_t>& packet);
  Error UnprotectRtcp(std::vector<uint8_t>& packet);
  Error UnprotectRtp(std::vector<uint8_t>& packet);

 private:
  struct Context;
  SrtpSession();
  std::mutex out_mu_, in_mu_;
  std::unique_ptr<Context> out_, in_;
};

}  // namespace orvanta::rtc
