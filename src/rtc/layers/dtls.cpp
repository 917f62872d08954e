/*
 * Makes self-signed certificates and runs DTLS 1.2 through OpenSSL over memory BIOs.
 * HandleDatagram writes an incoming datagram into the read BIO and calls Advance, which either
 * steps the handshake or drains application records. Every step ends in Flush, which packs what
 * OpenSSL wrote into datagrams for send_datagram. A steady timer drives handshake retransmissions.
 * The peer is accepted only by the SHA-256 fingerprint of its certificate; that certificate is
 * published, and SRTP keys can be exported, only once the state is Connected.
 */
#include "rtc/layers/dtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

namespace orvanta::rtc {

// Owns the key and certificate; the OpenSSL free functions accept null, so a Generate that stops
// halfway still cleans up.
struct DtlsCertificate::Handles {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Handles() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

// Takes the oldest queued OpenSSL error and drops the rest, so a later message never reports a
// stale error; an empty queue gives a fixed fallback text.
std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "onbekende fout";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::Generate() {
  // Built with new because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<DtlsCertificate> out(new DtlsCertificate());
  out->handles_ = std::make_unique<Handles>();
  auto& h = *out->handles_;
  h.key = EVP_EC_gen("P-256");
  if (!h.key) return Fail("dtls-sleutel niet te maken: " + OpenSslText());
  h.cert = X509_new();
  if (!h.cert) return Fail("dtls-certificaat niet te maken: " + OpenSslText());
  // X.509 numbers versions from 0, so 2 means a v3 certificate.
  X509_set_version(h.cert, 2);
  uint8_t serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit keeps the random 64-bit serial below 2^63.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(h.cert));
  BN_free(serial);
  // Valid from one day back to 30 days ahead, so a peer whose clock runs up to a day behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(h.cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(h.cert), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(h.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvanta"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed with its own key below, which makes it
  // self-signed.
  X509_set_issuer_name(h.cert, name);
  if (X509_set_pubkey(h.cert, h.key) != 1 || X509_sign(h.cert, h.key, EVP_sha256()) <= 0) {
    return Fail("dtls-certificaat niet te ondertekenen: " + OpenSslText());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(h.cert, EVP_sha256(), digest, &len);
  out->fingerprint_.assign(digest, digest + len);
  // The first i2d_X509 call with null only measures the DER length; the second writes it and
  // advances p.
  int der_len = i2d_X509(h.cert, nullptr);
  out->der_.resize(size_t(der_len));
  unsigned char* p = out->der_.data();
  i2d_X509(h.cert, &p);
  return out;
}

DtlsCertificate::~DtlsCertificate() = default;

// Goes by the first byte only. For example, 0x00 or 0x01 is STUN, 22 (a handshake record) is DTLS,
// 0x80 is RTP/RTCP, and an empty datagram is Other.
PacketKind ClassifyPacket(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::Other;
  uint8_t b = datagram[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) return PacketKind::Rtp;
  return PacketKind::Other;
}

// SSL_set_bio hands both BIOs to ssl, so SSL_free releases them; the context is freed separately.
struct DtlsTransport::Ssl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  ~Ssl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

DtlsTransport::DtlsTransport(boost::asio::io_context& io, std::shared_ptr<DtlsCertificate> cert, Role role,
                             std::vector<uint8_t> expected_fingerprint)
    : cert_(std::move(cert)), role_(role), expected_(std::move(expected_fingerprint)), timer_(io) {}

DtlsTransport::~DtlsTransport() { timer_.cancel(); }

// Replaces chain verification entirely: only the digest of the leaf certificate is compared with
// expected_. An empty expected_ never matches a 32-byte digest. On a match the DER is parked in
// pending_der_ until the handshake completes; on a mismatch CERT_REJECTED is recorded for Advance
// to report.
int DtlsTransport::VerifyCallback(void* store_ctx_ptr, void* arg) {
  auto* self = static_cast<DtlsTransport*>(arg);
  auto* store_ctx = static_cast<X509_STORE_CTX*>(store_ctx_ptr);
  X509* cert = X509_STORE_CTX_get0_cert(store_ctx);
  if (!cert) return 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) return 0;
  if (len != self->expected_.size() || !std::equal(digest, digest + len, self->expected_.begin())) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  int der_len = i2d_X509(cert, nullptr);
  if (der_len <= 0) return 0;
  self->pending_der_.resize(size_t(der_len));
  unsigned char* p = self->pending_der_.data();
  i2d_X509(cert, &p);
  return 1;
}

Error DtlsTransport::Prepare() {
  // Calling this again, or after Start, is a no-op; on a failure ssl_ stays null and the partly
  // built objects are freed with made.
  if (ssl_ || state_ != State::New) return {};
  auto made = std::make_unique<Ssl>();
  auto& s = *made;
  s.ctx = SSL_CTX_new(role_ == Role::Client ? DTLS_client_method() : DTLS_server_method());
  if (!s.ctx) return Error("dtls niet te starten: " + OpenSslText());
  SSL_CTX_set_min_proto_version(s.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(s.ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(s.ctx, cert_->handles().cert) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx, cert_->handles().key) != 1) {
    return Error("dtls-certificaat niet te gebruiken: " + OpenSslText());
  }
  // FAIL_IF_NO_PEER_CERT makes the server role demand a client certificate, so the fingerprint
  // check runs in both roles.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The transport's address travels as the callback argument, so the transport must outlive its
  // SSL context; it is neither copyable nor movable.
  SSL_CTX_set_cert_verify_callback(
      s.ctx, [](X509_STORE_CTX* c, void* arg) { return VerifyCallback(c, arg); }, this);
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(s.ctx, "SRTP_AES128_CM_SHA1_80") != 0) {
    return Error("dtls: use_srtp niet in te stellen: " + OpenSslText());
  }
  // NO_QUERY_MTU makes OpenSSL use the MTU set below, since memory BIOs have no socket to ask.
  SSL_CTX_set_options(s.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(s.ctx, 1);
  s.ssl = SSL_new(s.ctx);
  if (!s.ssl) return Error("dtls niet te starten: " + OpenSslText());
  s.rbio = BIO_new(BIO_s_mem());
  s.wbio = BIO_new(BIO_s_mem());
  // An empty memory BIO then reports "retry" instead of end of file, so handshake and reads yield
  // WANT_READ rather than an error.
  BIO_set_mem_eof_return(s.rbio, -1);
  BIO_set_mem_eof_return(s.wbio, -1);
  SSL_set_bio(s.ssl, s.rbio, s.wbio);
  SSL_set_mtu(s.ssl, kMtu);
  DTLS_set_link_mtu(s.ssl, kMtu);
  if (role_ == Role::Client) {
    SSL_set_connect_state(s.ssl);
  } else {
    SSL_set_accept_state(s.ssl);
  }
  ssl_ = std::move(made);
  return {};
}

// Start is allowed only once. The client's first flight leaves within this call through Advance
// and Flush; a server waits for a datagram.
Error DtlsTransport::Start() {
  if (state_ != State::New) return Error("dtls is al gestart");
  if (auto err = Prepare()) return err;
  state_ = State::Handshaking;
  Advance();
  return {};
}

void DtlsTransport::Advance() {
  // After a successful handshake, control falls through to the read loop in the same call, so
  // records that came with the final flight are delivered at once.
  if (state_ == State::Handshaking) {
    int rc = SSL_do_handshake(ssl_->ssl);
    Flush();
    if (rc == 1) {
      state_ = State::Connected;
      timer_.cancel();
      // remote_der_ is set before on_connected so that the callback can already read the peer
      // certificate.
      remote_der_ = std::move(pending_der_);
      if (on_connected) on_connected();
    } else {
      int err = SSL_get_error(ssl_->ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        long verify = SSL_get_verify_result(ssl_->ssl);
        // Only VerifyCallback sets this code, so it identifies a fingerprint mismatch and not some
        // other handshake error.
        if (verify == X509_V_ERR_CERT_REJECTED) {
          ERR_clear_error();
          Fail(Error("dtls: certificaat van de peer hoort niet bij de fingerprint", kPeerCertificateRefused));
        } else {
          Fail(Error("dtls-handshake mislukt: " + OpenSslText()));
        }
        return;
      }
      // Re-arming replaces any earlier wait with OpenSSL's current retransmission time-out.
      ArmTimer();
      return;
    }
  }
  // Application data (and a possible close_notify) once connected.
  uint8_t buf[65536];
  // Loops because one datagram may carry several records; it stops at the first non-positive read.
  while (state_ == State::Connected) {
    int n = SSL_read(ssl_->ssl, buf, sizeof buf);
    if (n > 0) {
      if (on_data) on_data(std::span<const uint8_t>(buf, size_t(n)));
      continue;
    }
    int err = SSL_get_error(ssl_->ssl, n);
    Flush();
    // ZERO_RETURN means the peer sent close_notify.
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Closed;
      if (on_closed) on_closed();
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();  // a damaged record is dropped; the connection goes on
    }
    break;
  }
}

// Sends what OpenSSL wrote, packing whole records into datagrams of at most kMtu bytes.
void DtlsTransport::Flush() {
  char* data = nullptr;
  // Gives a pointer into the write BIO's buffer and the number of bytes queued there.
  long len = BIO_get_mem_data(ssl_->wbio, &data);
  if (len <= 0) return;
  // Sent straight from the BIO's buffer, which stays as it is until the reset below.
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(data), size_t(len));
  if (send_datagram) {
    size_t start = 0, pos = 0;
    // A DTLS record has a 13-byte header whose bytes 11 and 12 hold the body length. For records
    // of 100, 1000 and 300 bytes, the first two share a 1100-byte datagram and the third would
    // make 1400 > 1200, so it starts a second one. A single record larger than kMtu goes out
    // alone.
    while (pos + 13 <= out.size()) {
      size_t record = 13 + (size_t(out[pos + 11]) << 8 | out[pos + 12]);
      if (pos + record > out.size()) break;
      if (pos > start && pos + record - start > kMtu) {
        send_datagram(out.subspan(start, pos - start));
        start = pos;
      }
      pos += record;
    }
    // Also sends any incomplete tail left by the break above, together with the last datagram.
    if (out.size() > start) send_datagram(out.subspan(start));
  }
  (void)BIO_reset(ssl_->wbio);
}

void DtlsTransport::ArmTimer() {
  timeval tv{};
  // No running DTLS timer means nothing to retransmit, so no wait is armed.
  if (DTLSv1_get_timeout(ssl_->ssl, &tv) != 1) return;
  auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  timer_.expires_after(wait);
  std::weak_ptr<int> alive = alive_;
  // The handler also runs after a cancel, with an error code; it acts only during the handshake,
  // and a negative result from OpenSSL's time-out handling ends the handshake as failed.
  timer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired() || state_ != State::Handshaking) return;
    if (DTLSv1_handle_timeout(ssl_->ssl) < 0) {
      Fail(Error("dtls-handshake: geen antwoord van de peer"));
      return;
    }
    Flush();
    ArmTimer();
  });
}

void DtlsTransport::Fail(const Error& err) {
  // Reports at most once: after Failed or Closed, further failures are dropped.
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  timer_.cancel();
  if (on_failed) on_failed(err);
}

void DtlsTransport::HandleDatagram(std::span<const uint8_t> datagram) {
  // Datagrams are ignored before Start and after a failure or Close.
  if (state_ != State::Handshaking && state_ != State::Connected) return;
  if (datagram.empty()) return;
  BIO_write(ssl_->rbio, datagram.data(), int(datagram.size()));
  Advance();
  // Whatever the read did not consume (a damaged datagram) must not poison the next one.
  (void)BIO_reset(ssl_->rbio);
}

Error DtlsTransport::Send(std::span<const uint8_t> data) {
  if (state_ != State::Connected) return Error("dtls is niet verbonden");
  // The record goes out through the Flush below at once; an error is reported only after any
  // output has been flushed.
  int n = SSL_write(ssl_->ssl, data.data(), int(data.size()));
  Flush();
  if (n <= 0) return Error("dtls: verzenden mislukt: " + OpenSslText());
  return {};
}

void DtlsTransport::Close() {
  // close_notify is sent only on an established connection. A transport still New stays New, so
  // Start remains possible after Close.
  if (state_ == State::Connected) {
    SSL_shutdown(ssl_->ssl);
    Flush();
  }
  if (state_ != State::New) state_ = State::Closed;
  timer_.cancel();
}

Result<SrtpKeys> DtlsTransport::ExportSrtpKeys() const {
  if (state_ != State::Connected) return orvanta::Fail("dtls is niet verbonden");
  constexpr size_t kKey = 16, kSalt = 14;
  // 60 bytes: two 16-byte keys and two 14-byte salts.
  uint8_t material[2 * (kKey + kSalt)];
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  // sizeof kLabel - 1 leaves out the terminating NUL; no context value is used.
  if (SSL_export_keying_material(ssl_->ssl, material, sizeof material, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    return orvanta::Fail("dtls: sleutels niet af te leiden: " + OpenSslText());
  }
  // Layout: client key, server key, client salt, server salt.
  std::vector<uint8_t> client_key(material, material + kKey), server_key(material + kKey, material + 2 * kKey),
      client_salt(material + 2 * kKey, material + 2 * kKey + kSalt),
      server_salt(material + 2 * kKey + kSalt, material + 2 * (kKey + kSalt));
  SrtpKeys keys;
  // The client's local keys are the client's write keys; the server role swaps the two directions.
  if (role_ == Role::Client) {
    keys = {client_key, client_salt, server_key, server_salt};
  } else {
    keys = {server_key, server_salt, client_key, client_salt};
  }
  return keys;
}

}  // namespace orvanta::rtc
