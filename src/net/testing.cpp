/*
 * Makes a shared, read-only TestTrust from a CA in PEM form and the plain-address flag.
 */
#include "net/testing.h"

namespace orvanta::net {

std::shared_ptr<const TestTrust> MakeTestTrust(std::string ca_pem, bool allow_plain) {
  return std::shared_ptr<const TestTrust>(new TestTrust(std::move(ca_pem), allow_plain));
}

}  // namespace orvanta::net
