#pragma once
// The one TLS set-up of every client: TLS 1.2 or newer, the server's chain verified
// against the system's roots, its host name checked and sent as SNI.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "base/eventual.h"
#include "net/url.h"

namespace orvanta::net {

// Extra trust for tests: a CA of their own and, for a plain ws:// server, permission to
// dial without TLS. Only MakeTestTrust (net/testing.h, in the ov::net_testing library
// that only test executables link) can make one, so the program itself never can.
// The trusted roots as one store, shared by every connection that uses them.
using RootStore = std::shared_ptr<X509_STORE>;
using RootsLoad = Eventual<Result<RootStore>>;

class TestTrust {
 public:
  const std::string& ca_pem() const { return ca_pem_; }
  bool allow_plain() const { return allow_plain_; }

 private:
  friend std::shared_ptr<const TestTrust> MakeTestTrust(std::string ca_pem, bool allow_plain);
  friend Result<std::shared_ptr<boost::asio::ssl::context>> ClientContext(const TestTrust* test);
  friend std::shared_ptr<RootsLoad> TrustedRoots(const TestTrust* test);
  TestTrust(std::string ca_pem, bool allow_plain) : ca_pem_(std::move(ca_pem)), allow_plain_(allow_plain) {}
  std::string ca_pem_;
  bool allow_plain_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<boost::asio::ssl::context> context_;  // made at first use
  mutable std::shared_ptr<RootsLoad> roots_;                    // loading started at first use
};

// The trusted roots: the system's, with the test CA for a test trust. Loaded once per
// process (once per test trust) on a thread of its own, which the first call starts;
// callers wait for it only when they need it.
std::shared_ptr<RootsLoad> TrustedRoots(const TestTrust* test);

// The client context without roots of its own (the connection is given them before
// its handshake, SetRoots): TLS 1.2 or newer, the peer verified. One per process.
std::shared_ptr<boost::asio::ssl::context> BaseContext();

// The client context with the trusted roots, waiting for them: the process's shared
// one, or one per test trust.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientContext(const TestTrust* test);

// Per connection, before its handshake: the roots to verify the server against.
Error SetRoots(SSL* ssl, const RootStore& roots);

// Per connection: SNI (for names, not for IP addresses) and the host name or address
// that the certificate must carry.
Error PrepareTls(SSL* ssl, const Url& url);

// Loads the system's trusted roots into the store (Windows: the ROOT store).
Error LoadSystemRoots(X509_STORE* store);

}  // namespace orvanta::net
