#pragma once
// Test-only trust for the network clients. Declared here, defined only in the
// ov::net_testing library, which test executables link and the program does not.

#include <memory>
#include <string>

#include "net/tls.h"

namespace orvanta::net {

// A CA (PEM, one or more certificates) trusted beside the system's roots, and whether a
// plain ws:// address may be dialled.
std::shared_ptr<const TestTrust> MakeTestTrust(std::string ca_pem, bool allow_plain = false);

}  // namespace orvanta::net
