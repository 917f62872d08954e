// DTLS records from the network, as the server side of the handshake meets them: the
// input is a list of datagrams, each preceded by its length in two bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/io_context.hpp>

#include "rtc/layers/dtls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::rtc;
  static const auto cert = DtlsCertificate::Generate();
  if (!cert) __builtin_trap();
  boost::asio::io_context io;
  DtlsTransport dtls(io, *cert, DtlsTransport::Role::Server, std::vector<uint8_t>(32, 0));
  dtls.send_datagram = [](std::span<const uint8_t>) {};
  dtls.on_data = [](std::span<const uint8_t>) {};
  if (dtls.Start()) return 0;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
    dtls.HandleDatagram(in.subspan(2, n));
    in = in.subspan(2 + n);
  }
  io.poll();
  return 0;
}
