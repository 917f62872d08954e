#pragma once
// A small HTTPS GET client with the TLS set-up of the WebSocket client: no redirects
// followed, a limit on the body and one time limit for the whole request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/lookup.h"
#include "net/tls.h"

namespace orvanta::net {

// Every byte of the answer that is read counts, not only its body: a request reads at
// most max_body + kHeaderLimit + kFramingLimit + max_body / 16 bytes after the TLS layer,
// and more is the error "antwoord te groot" (kTooLarge). The header may take up to
// kHeaderLimit; the chunk lines of a chunked body up to max_body / 16 (a chunk of 128
// bytes or more without extensions stays within that); the last chunk with its trailers,
// and any single chunk line, must fit in kFramingLimit, which is also the most of the
// answer held unparsed at a time (the body itself streams through in pieces of 16 KiB).
inline constexpr uint64_t kHeaderLimit = 8192;
inline constexpr uint64_t kFramingLimit = 16384;

struct GetOptions {
  // Most bytes of body accepted; more is the error "antwoord te groot" (kTooLarge).
  uint64_t max_body = 16384;
  // The whole request, from dialling to the last byte of the body.
  Duration limit = std::chrono::seconds(600);
  // When set, the body goes here in pieces instead of into Response::body; an error it
  // returns ends the request and is returned unchanged.
  std::function<Error(std::string_view)> sink;
  // When set, called with the status once the header is read and before any of the body;
  // an error it returns ends the request unread and is returned unchanged.
  std::function<Error(int)> on_status;
  Clock* clock = nullptr;
  std::shared_ptr<const TestTrust> test;  // tests only
};

struct Response {
  int status = 0;
  std::string body;         // empty when a sink took it
  uint64_t body_bytes = 0;  // bytes of body received
};

// GET of an https:// address, with only the Host header. The body is read whatever the
// status unless on_status refuses it; a redirect status (301, 302, 303, 307, 308) is the
// error "geen doorverwijzingen", before on_status is asked.
Result<Response> HttpsGet(std::string_view url, std::stop_token stop, const GetOptions& options);

}  // namespace orvanta::net
