#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace orvanta::net {

namespace ssl = boost::asio::ssl;

namespace {

Result<std::shared_ptr<ssl::context>> NewContext(const TestTrust* test) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (Error err = LoadSystemRoots(native)) return Fail(err);
  if (test != nullptr && !test->ca_pem().empty()) {
    BIO* bio = BIO_new_mem_buf(test->ca_pem().data(), static_cast<int>(test->ca_pem().size()));
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(store, cert) == 1;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) return Fail("test-CA onleesbaar");
  }
  return ctx;
}

}  // namespace

#ifndef _WIN32
Error LoadSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return Error("systeemcertificaten niet geladen");
  }
  return {};
}
#endif

Result<std::shared_ptr<ssl::context>> ClientContext(const TestTrust* test) {
  // Loading the roots is the costly part, so each context is made once and shared.
  static std::mutex shared_mu;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lock(test != nullptr ? test->mu_ : shared_mu);
  std::shared_ptr<ssl::context>& ctx = test != nullptr ? test->context_ : shared;
  if (!ctx) {
    auto made = NewContext(test);
    if (!made) return made;
    ctx = *made;
  }
  return ctx;
}

Error PrepareTls(SSL* ssl, const Url& url) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (url.ip_literal) {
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
