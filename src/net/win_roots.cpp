// The Windows build trusts what the system trusts: the certificates of the ROOT store
// are copied into OpenSSL's store.
#ifdef _WIN32

// winsock2.h before windows.h, as Asio (through net/tls.h) needs; OpenSSL's headers
// after wincrypt.h, so that they undo its X509_NAME and similar macros.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "base/system_library.h"
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orvanta::net {

Error LoadSystemRoots(X509_STORE* target) {
  static const auto open = SystemFunction<decltype(&CertOpenSystemStoreW)>(L"crypt32.dll", "CertOpenSystemStoreW");
  static const auto next =
      SystemFunction<decltype(&CertEnumCertificatesInStore)>(L"crypt32.dll", "CertEnumCertificatesInStore");
  static const auto close = SystemFunction<decltype(&CertCloseStore)>(L"crypt32.dll", "CertCloseStore");
  HCERTSTORE store = open && next && close ? open(0, L"ROOT") : nullptr;
  if (store == nullptr) return Error("certificaatopslag van Windows niet geopend");
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = next(store, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    added += X509_STORE_add_cert(target, x) == 1;
    X509_free(x);
  }
  close(store, 0);
  ERR_clear_error();
  if (added == 0) return Error("geen vertrouwde certificaten in Windows gevonden");
  return {};
}

}  // namespace orvanta::net

#endif  // _WIN32
