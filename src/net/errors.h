#pragma once
// The error kinds of the network clients, so that callers can tell a closed connection,
// a time-out or an oversized message from other failures.

#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace orvanta::net {

// The connection was closed, by either side, or aborted.
inline constexpr Sentinel kClosed("net: gesloten");
// An operation ran past its time limit.
inline constexpr Sentinel kTimeout("net: tijdslimiet");
// The caller's stop token fired.
inline constexpr Sentinel kStopped("net: afgebroken");
// A message or response body exceeded its limit.
inline constexpr Sentinel kTooLarge("net: te groot");
// The server's certificate was not accepted.
inline constexpr Sentinel kCertificate("net: certificaat");

// A Dutch text for a socket, TLS or protocol error code.
Error SystemError(const boost::system::error_code& ec);

// The error of a TLS handshake: the certificate's refusal when verification failed
// (verify_result is SSL_get_verify_result), else the handshake error itself.
Error HandshakeError(const boost::system::error_code& ec, long verify_result, const std::string& host);

Error TimeoutError();
Error StoppedError();

// The error of the exception being handled; only inside a catch block. Asio reports
// failures of its own set-up by throwing (on Windows, a select reactor whose loopback
// socket pair cannot be made); the clients turn them into errors at their edges.
Error CaughtError();

}  // namespace orvanta::net
