#pragma once
// The one TLS set-up of every client: TLS 1.2 or newer, the server's chain verified
// against the system's roots, its host name checked and sent as SNI.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "net/url.h"

namespace orvanta::net {

// Extra trust for tests: a CA of their own and, for a plain ws:// server, permission to
// dial without TLS. Only MakeTestTrust (net/testing.h, in the ov::net_testing library
// that only test executables link) can make one, so the program itself never can.
class TestTrust {
 public:
  const std::string& ca_pem() const { return ca_pem_; }
  bool allow_plain() const { return allow_plain_; }

 private:
  friend std::shared_ptr<const TestTrust> MakeTestTrust(std::string ca_pem, bool allow_plain);
  friend Result<std::shared_ptr<boost::asio::ssl::context>> ClientContext(const TestTrust* test);
  TestTrust(std::string ca_pem, bool allow_plain) : ca_pem_(std::move(ca_pem)), allow_plain_(allow_plain) {}
  std::string ca_pem_;
  bool allow_plain_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<boost::asio::ssl::context> context_;  // made at first use
};

// The client context: the process's shared one, or a fresh one that also trusts the
// test CA.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientContext(const TestTrust* test);

// Per connection: SNI (for names, not for IP addresses) and the host name or address
// that the certificate must carry.
Error PrepareTls(SSL* ssl, const Url& url);

// Loads the system's trusted roots into the store (Windows: the ROOT store).
Error LoadSystemRoots(SSL_CTX* ctx);

}  // namespace orvanta::net
