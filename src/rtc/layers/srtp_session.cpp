#include "rtc/layers/srtp_session.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>

namespace orvanta::rtc {

static_assert(SrtpSession::kMaxTrailer >= SRTP_MAX_TRAILER_LEN + 4, "room for the SRTCP index and tag");

namespace {

constexpr size_t kKeySize = 16, kSaltSize = 14;

Error StatusError(const char* what, srtp_err_status_t status) {
  return Error(std::string("srtp: ") + what + " mislukt (status " + std::to_string(static_cast<int>(status)) + ")");
}

// libsrtp keeps global state (its crypto kernel); set it up once for the process. Its
// self-tests take a few hundred milliseconds, so the set-up runs on a thread of its own,
// started by Prepare or at the first use; the static future waits for it at exit. libsrtp
// runs on OpenSSL, which cleans itself up at exit too: it is set up here before the thread
// starts, so that its clean-up is registered first and runs after the future has waited.
// (Left to the thread, OpenSSL's set-up could come after the future's, and a process that
// ended while the self-tests ran crashed in the freed library or left its error state.)
// On Windows the set-up reads no configuration file: the one at the path built into the
// library is a folder on the build machine (on Windows a path that any user may create)
// and OPENSSL_CONF comes from whoever started us; either could switch off the providers
// that the LocalSystem agent needs.
#ifdef _WIN32
constexpr uint64_t kOpenSslInit = OPENSSL_INIT_NO_LOAD_CONFIG;
#else
constexpr uint64_t kOpenSslInit = OPENSSL_INIT_LOAD_CONFIG;
#endif
const std::shared_future<srtp_err_status_t>& Setup() {
  static const std::shared_future<srtp_err_status_t> done = [] {
    OPENSSL_init_crypto(kOpenSslInit, nullptr);
    return std::async(std::launch::async, [] { return srtp_init(); }).share();
  }();
  return done;
}

srtp_err_status_t InitOnce() { return Setup().get(); }

using Apply = srtp_err_status_t (*)(srtp_t, void*, int*);

}  // namespace

struct SrtpSession::Context {
  srtp_t ctx = nullptr;
  ~Context() {
    if (ctx) srtp_dealloc(ctx);
  }

  Error Make(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt, srtp_ssrc_type_t type) {
    uint8_t material[kKeySize + kSaltSize];
    std::memcpy(material, key.data(), kKeySize);
    std::memcpy(material + kKeySize, salt.data(), kSaltSize);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = material;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
    const srtp_err_status_t status = srtp_create(&ctx, &policy);
    std::memset(material, 0, sizeof material);
    if (status != srtp_err_status_ok) {
      ctx = nullptr;
      return StatusError("sessie maken", status);
    }
    return {};
  }

  Error Run(Apply fn, const char* what, std::vector<uint8_t>& packet, size_t extra) {
    if (packet.size() > static_cast<size_t>(INT_MAX) - extra) return Error(std::string("srtp: ") + what + ": pakket te groot");
    int len = static_cast<int>(packet.size());
    packet.resize(packet.size() + extra);
    const srtp_err_status_t status = fn(ctx, packet.data(), &len);
    if (status != srtp_err_status_ok) return StatusError(what, status);
    packet.resize(static_cast<size_t>(len));
    return {};
  }
};

void SrtpSession::Prepare() { (void)Setup(); }

SrtpSession::SrtpSession() = default;
SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(const SrtpKeys& keys) {
  if (keys.local_key.size() != kKeySize || keys.remote_key.size() != kKeySize ||
      keys.local_salt.size() != kSaltSize || keys.remote_salt.size() != kSaltSize) {
    return Fail("srtp: sleutel of zout heeft de verkeerde lengte");
  }
  if (const srtp_err_status_t status = InitOnce(); status != srtp_err_status_ok) {
    return Fail(StatusError("initialiseren", status));
  }
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->out_ = std::make_unique<Context>();
  s->in_ = std::make_unique<Context>();
  if (auto err = s->out_->Make(keys.local_key, keys.local_salt, ssrc_any_outbound)) return Fail(err);
  if (auto err = s->in_->Make(keys.remote_key, keys.remote_salt, ssrc_any_inbound)) return Fail(err);
  return s;
}

Error SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  std::lock_guard lock(out_mu_);
  return out_->Run(srtp_protect, "RTP beveiligen", packet, kMaxTrailer);
}

Error SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  std::lock_guard lock(out_mu_);
  return out_->Run(srtp_protect_rtcp, "RTCP beveiligen", packet, kMaxTrailer);
}

Error SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  std::lock_guard lock(in_mu_);
  return in_->Run(srtp_unprotect_rtcp, "RTCP ontsleutelen", packet, 0);
}

Error SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
  std::lock_guard lock(in_mu_);
  return in_->Run(srtp_unprotect, "RTP ontsleutelen", packet, 0);
}

}  // namespace orvanta::rtc
