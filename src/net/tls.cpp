/*
 * Sets up the trust for TLS clients. A root store, made of the system's roots plus any test CA, is
 * loaded on a background thread. There is one load for the process and one for each TestTrust, and
 * each is started once. ClientContext waits for that load and puts the finished store into a
 * cached context that needs TLS 1.2 or later and verifies the peer. PrepareTls and SetRoots then
 * set up each connection: the name or IP checked against the certificate, SNI, and the store it
 * verifies with.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <thread>
#include <vector>


namespace orvanta::net {

namespace ssl = boost::asio::ssl;

namespace {

Result<RootStore> LoadRoots(const std::string& test_ca) {
  RootStore store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail("certificaatopslag niet gemaakt");
  if (Error err = LoadSystemRoots(store.get())) return Fail(err);
  if (!test_ca.empty()) {
    // The loop adds each PEM certificate in test_ca and counts only the adds that succeed. Reading
    // stops with an end-of-data error left on OpenSSL's queue, which is why the queue is cleared.
    // If no certificate is added, the whole load fails.
    BIO* bio = BIO_new_mem_buf(test_ca.data(), static_cast<int>(test_ca.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(store.get(), cert) == 1;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) return Fail("test-CA onleesbaar");
  }
  return store;
}

// The loading threads, joined when the process ends normally: made after OpenSSL's
// initialisation, so destroyed before its clean-up runs.
class Loaders {
 public:
  ~Loaders() {
    std::lock_guard lock(mu_);
    for (std::thread& t : threads_) t.join();
  }
  void Add(std::thread t) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

std::shared_ptr<RootsLoad> StartLoad(const TestTrust* test) {
  OPENSSL_init_ssl(0, nullptr);
  static Loaders loaders;
  auto load = std::make_shared<RootsLoad>();
  // The thread holds its own reference to load, so the result stays alive even if every caller has
  // let go of it.
  loaders.Add(std::thread([load, ca = test != nullptr ? test->ca_pem() : std::string()] { load->Set(LoadRoots(ca)); }));
  return load;
}

std::shared_ptr<ssl::context> NewBaseContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

#ifndef _WIN32
Error LoadSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return Error("systeemcertificaten niet geladen");
  }
  return {};
}
#endif

std::shared_ptr<RootsLoad> TrustedRoots(const TestTrust* test) {
  // OpenSSL is set up before the shared load exists, so that the load (its store) goes
  // before OpenSSL's own clean-up when the process ends.
  struct Shared {
    Shared() { OPENSSL_init_ssl(0, nullptr); }
    std::mutex mu;
    std::shared_ptr<RootsLoad> load;
  };
  static Shared shared;
  // A TestTrust has its own mutex and slots, so a test's trust never shares a load or context with
  // the process. The first caller starts the load, and later callers get the same one.
  std::lock_guard lock(test != nullptr ? test->mu_ : shared.mu);
  std::shared_ptr<RootsLoad>& load = test != nullptr ? test->roots_ : shared.load;
  if (!load) load = StartLoad(test);
  return load;
}

std::shared_ptr<ssl::context> BaseContext() {
  static const std::shared_ptr<ssl::context> base = NewBaseContext();
  return base;
}

Result<std::shared_ptr<ssl::context>> ClientContext(const TestTrust* test) {
  std::shared_ptr<RootsLoad> load = TrustedRoots(test);
  static std::mutex shared_mu;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lock(test != nullptr ? test->mu_ : shared_mu);
  std::shared_ptr<ssl::context>& ctx = test != nullptr ? test->context_ : shared;
  if (!ctx) {
    // This wait has no limit and runs under the lock, so other callers for the same trust block
    // until the store is ready. On failure ctx stays empty, and a later call returns the same
    // error from the same finished load.
    std::optional<Result<RootStore>> roots = load->Wait(SystemClock(), {}, kNoLimit);
    if (!roots) return Fail("systeemcertificaten niet geladen");
    if (!*roots) return Fail(roots->error());
    auto made = NewBaseContext();
    // set1 adds a reference of its own, so the context keeps the store after roots goes away.
    SSL_CTX_set1_cert_store(made->native_handle(), roots->value().get());
    ctx = made;
  }
  return ctx;
}

Error SetRoots(SSL* ssl, const RootStore& roots) {
  if (SSL_set1_verify_cert_store(ssl, roots.get()) != 1) {
    ERR_clear_error();
    return Error("tls-instelling mislukt");
  }
  return {};
}

Error PrepareTls(SSL* ssl, const Url& url) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (url.ip_literal) {
    // An IP address is checked against the certificate's IP entries and is not sent as SNI, which
    // carries host names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return Error("tls-instelling mislukt");
  }
  return {};
}

}  // namespace orvanta::net
