// The root key compiled into this build (the build setting OV_TRUST_ROOT_KEY).

#include <cstdio>
#include <cstdlib>

#include "base/base64url.h"
#include "trust/policy.h"

#ifndef OV_TRUST_ROOT_KEY
#error "OV_TRUST_ROOT_KEY must be set by the build"
#endif

namespace orvanta::trust {

Bytes mustRootKey(std::string_view text) {
  auto key = DecodeB64(text);
  if (!key || key->size() != 32) {
    std::fputs("ongeldige ingebakken root-sleutel\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  return *key;
}

std::map<std::string, Bytes, std::less<>> BuiltinRoots() {
  static const Bytes key = mustRootKey(OV_TRUST_ROOT_KEY);
  return {{"root-1", key}};
}

}  // namespace orvanta::trust
