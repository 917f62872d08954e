#pragma once
// DTLS 1.2 over datagrams handed in and out by the owner (OpenSSL with memory BIOs).
// We take the client role towards the console; the server role exists for test peers.
// Everything runs on the owner's io_context thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"

namespace orvanta::rtc {

// A self-signed ECDSA P-256 certificate, made fresh for each connection.
class DtlsCertificate {
 public:
  static Result<std::shared_ptr<DtlsCertificate>> Generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  // SHA-256 of the DER certificate.
  const std::vector<uint8_t>& fingerprint_sha256() const { return fingerprint_; }
  const std::vector<uint8_t>& der() const { return der_; }

  struct Handles;
  const Handles& handles() const { return *handles_; }

 private:
  DtlsCertificate() = default;
  std::unique_ptr<Handles> handles_;
  std::vector<uint8_t> fingerprint_, der_;
};

// Keying material for SRTP (use_srtp with SRTP_AES128_CM_SHA1_80): 16-byte keys and
// 14-byte salts for each direction.
struct SrtpKeys {
  std::vector<uint8_t> local_key, local_salt, remote_key, remote_salt;
};

// RFC 7983 demultiplexing by the first byte of a datagram.
enum class PacketKind { Stun, Dtls, Rtp, Other };
PacketKind ClassifyPacket(std::span<const uint8_t> datagram);

// The handshake failed because the peer's certificate does not match the expected
// fingerprint (carried by the error on_failed reports).
inline constexpr Sentinel kPeerCertificateRefused{"dtls: certificaat geweigerd"};

class DtlsTransport {
 public:
  enum class Role { Client, Server };
  static constexpr size_t kMtu = 1200;

  // expected_fingerprint: SHA-256 of the peer's DER certificate, checked during the
  // handshake; a different certificate fails it.
  DtlsTransport(boost::asio::io_context& io, std::shared_ptr<DtlsCertificate> cert, Role role,
                std::vector<uint8_t> expected_fingerprint);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Set before Start.
  std::function<void(std::span<const uint8_t>)> send_datagram;
  std::function<void()> on_connected;
  std::function<void(std::span<const uint8_t>)> on_data;
  std::function<void(const Error&)> on_failed;  // handshake failed or certificate refused
  std::function<void()> on_closed;              // the peer sent close_notify

  // Builds the OpenSSL context and session ahead of Start, so that the first flight leaves
  // at once when Start runs; Start does it itself when this was not called.
  Error Prepare();
  Error Start();
  void HandleDatagram(std::span<const uint8_t> datagram);
  // One application record; an error before the handshake is done or after close.
  Error Send(std::span<const uint8_t> data);
  // Sends close_notify once; nothing is delivered afterwards.
  void Close();

  bool connected() const { return state_ == State::Connected; }
  // The peer's certificate (DER) from the moment the handshake is done; empty before.
  const std::vector<uint8_t>& remote_certificate_der() const { return remote_der_; }
  Result<SrtpKeys> ExportSrtpKeys() const;

 private:
  enum class State { New, Handshaking, Connected, Failed, Closed };
  static int VerifyCallback(void* store_ctx, void* arg);
  void Advance();
  void Flush();
  void ArmTimer();
  void Fail(const Error& err);

  std::shared_ptr<DtlsCertificate> cert_;
  Role role_;
  std::vector<uint8_t> expected_;
  struct Ssl;
  std::unique_ptr<Ssl> ssl_;
  boost::asio::steady_timer timer_;
  State state_ = State::New;
  std::vector<uint8_t> remote_der_, pending_der_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace orvanta::rtc
