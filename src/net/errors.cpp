/*
 * Turns network failures into Error values with Dutch texts, adding a sentinel kind where callers
 * need to tell cases apart. SystemError compares a Boost error code against Asio, TLS and Beast
 * values in a fixed order, and the first match wins. HandshakeError puts the certificate verdict
 * ahead of the handshake code, and CaughtError rethrows the exception being handled to sort it.
 */
#include "net/errors.h"

#include <openssl/x509_vfy.h>

#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>

namespace orvanta::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

Error TimeoutError() { return Error("tijdslimiet overschreden", kTimeout); }
Error StoppedError() { return Error("afgebroken", kStopped); }

Error CaughtError() {
  try {
    // Rethrows the exception being handled; outside a catch block there is none, and throw; then
    // ends the program.
    throw;
  } catch (const boost::system::system_error& e) {
    return SystemError(e.code());
  } catch (const std::bad_alloc&) {
    return Error("onvoldoende geheugen");
  } catch (...) {
    return Error("onverwachte fout");
  }
}

Error SystemError(const boost::system::error_code& ec) {
  // The tests run in order, so timed_out yields kTimeout and any end-of-stream code yields kClosed
  // before the category checks below.
  if (ec == asio::error::connection_refused) return Error("verbinding geweigerd");
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
    return Error("server onbereikbaar");
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return Error("servernaam onbekend");
  }
  if (ec == asio::error::timed_out) return TimeoutError();
  // A canceled or closed socket reports these codes, and they count as a closed connection.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error("verbinding afgebroken", kClosed);
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
      ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) {
    return Error("verbinding verbroken", kClosed);
  }
  if (ec == beast::websocket::error::closed) return Error("verbinding gesloten", kClosed);
  if (ec == beast::websocket::error::message_too_big || ec == beast::http::error::body_limit ||
      ec == beast::http::error::header_limit || ec == beast::websocket::error::buffer_overflow) {
    return Error("bericht te groot", kTooLarge);
  }
  // Any other code from Beast's websocket or HTTP category is a protocol error with its number;
  // each category is taken from a known code of it.
  if (ec.category() == make_error_code(beast::websocket::error::closed).category() ||
      ec.category() == make_error_code(beast::http::error::end_of_stream).category()) {
    return Error("protocolfout (code " + std::to_string(ec.value()) + ")");
  }
  // TLS codes not matched above get one generic text.
  if (ec.category() == asio::error::get_ssl_category()) return Error("tls-fout");
  return Error("netwerkfout (code " + std::to_string(ec.value()) + ")");
}

Error HandshakeError(const boost::system::error_code& ec, long verify_result, const std::string& host) {
  // X509_V_OK means verification did not refuse the certificate, so the handshake error itself is
  // wrapped.
  if (verify_result == X509_V_OK) return Error::Wrap("tls-handshake mislukt", SystemError(ec));
  std::string why;
  switch (verify_result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      // Both the name and the IP mismatch report the host as the caller gave it.
      why = "niet uitgegeven voor " + host;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      why = "onbekende uitgever";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      why = "verlopen";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "nog niet geldig";
      break;
    case X509_V_ERR_CERT_REVOKED:
      why = "ingetrokken";
      break;
    default:
      // Unlisted verification codes keep their number in the text.
      why = "ongeldig (code " + std::to_string(verify_result) + ")";
  }
  return Error("certificaat van de server niet vertrouwd: " + why, kCertificate);
}

}  // namespace orvanta::net
