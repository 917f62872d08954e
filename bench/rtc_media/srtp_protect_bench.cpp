// SRTP protection of the video track's packets: RTP packets of 1,200 bytes (12-byte header,
// 1,188 bytes of payload) through SrtpSession::ProtectRtp, in packets per second. The
// reference does the same cryptographic work straight through OpenSSL: AES-128 in counter
// mode over the payload and HMAC-SHA1 over the packet, with keys set up once. Printed at
// the end: both rates and the time ratio of SRTP over the reference.
//
// The track's write path is measured in the same run: VideoSender::write (payload type and
// SSRC rewritten, protected, kept for NACKs) with each packet sent on a non-blocking UDP
// socket to a loopback port, against SRTP protection alone.

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/time_keeper.h"
#include "bench/rtc_media/bench_session.h"
#include "rtc/layers/rtp_test_packets.h"
#include "rtc/layers/srtp_session.h"
#include "rtc/layers/video_sender.h"

using namespace orvanta::rtc;

namespace {

constexpr size_t kPayload = 1188;

std::vector<uint8_t> Plain(uint16_t sequence) {
  return testing::MakeRtp(96, sequence, 90000, 0x12345678, false, std::vector<uint8_t>(kPayload, 0x5a));
}

void BM_SrtpProtect(benchmark::State& state) {
  auto session = orvanta::bench::MakeSrtpSession(state);
  if (!session) return;
  const auto plain = Plain(0);
  std::vector<uint8_t> packet;
  packet.reserve(plain.size() + SrtpSession::kMaxTrailer);
  uint16_t sequence = 0;
  for (auto _ : state) {
    packet.assign(plain.begin(), plain.end());
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence++);
    if (auto err = session->ProtectRtp(packet)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_SrtpProtect);

void BM_TrackWrite(benchmark::State& state) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::udp::socket sink(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  ip::udp::socket out(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  out.non_blocking(true);
  out.connect(sink.local_endpoint());
  auto session = orvanta::bench::MakeSrtpSession(state);
  if (!session) return;
  VideoSender sender({96, 0x12345678, "bench", "orvanta", "screen"}, orvanta::SystemClock());
  sender.Start(std::move(session), [&](std::vector<std::vector<uint8_t>> batch) {
    for (const auto& p : batch) {
      boost::system::error_code ec;
      out.send(boost::asio::buffer(p), 0, ec);  // a full buffer drops the packet
    }
  });
  auto packet = Plain(0);
  uint16_t sequence = 0;
  for (auto _ : state) {
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence++);
    if (auto err = sender.write(packet)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    if ((sequence & 63) == 0) {  // keep the sink's buffer from filling
      std::vector<uint8_t> buf(2048);
      boost::system::error_code ec;
      sink.non_blocking(true);
      while (sink.available(ec) > 0 && !ec) sink.receive(boost::asio::buffer(buf), 0, ec);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_TrackWrite);

void BM_OpenSslCtrHmac(benchmark::State& state) {
  const uint8_t key[16] = {1}, auth_key[20] = {2};
  uint8_t iv[16] = {3};
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* hmac = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  EVP_EncryptInit_ex(cipher, EVP_aes_128_ctr(), nullptr, key, iv);
  EVP_MAC_init(hmac, auth_key, sizeof auth_key, params);
  const auto plain = Plain(0);
  std::vector<uint8_t> packet(plain.size() + 10);
  uint32_t roc = 0;
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::copy(plain.begin(), plain.end(), packet.begin());
    iv[14] = static_cast<uint8_t>(sequence >> 8);
    iv[15] = static_cast<uint8_t>(sequence++);
    int n = 0;
    EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(cipher, packet.data() + 12, &n, plain.data() + 12, static_cast<int>(kPayload));
    EVP_MAC_init(hmac, nullptr, 0, nullptr);
    EVP_MAC_update(hmac, packet.data(), plain.size());
    EVP_MAC_update(hmac, reinterpret_cast<const uint8_t*>(&roc), sizeof roc);
    uint8_t tag[20];
    size_t tag_size = 0;
    EVP_MAC_final(hmac, tag, &tag_size, sizeof tag);
    std::copy(tag, tag + 10, packet.begin() + static_cast<std::ptrdiff_t>(plain.size()));
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  EVP_MAC_CTX_free(hmac);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(cipher);
}
BENCHMARK(BM_OpenSslCtrHmac);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeKeeper times;
  orvanta::bench::Run(argc, argv, times);
  const double srtp = times.ns("BM_SrtpProtect"), bare = times.ns("BM_OpenSslCtrHmac"), track = times.ns("BM_TrackWrite");
  if (srtp > 0 && bare > 0 && track > 0) {
    std::printf("\nSRTP protect %.0f packets/s, OpenSSL CTR+HMAC %.0f packets/s, track write %.0f packets/s (medians)\n",
                1e9 / srtp, 1e9 / bare, 1e9 / track);
  }
  times.PrintRatio("SRTP protect", "BM_SrtpProtect", "BM_OpenSslCtrHmac", "raw OpenSSL AES-CTR and HMAC");
  times.PrintRatio("track write (protect and send)", "BM_TrackWrite", "BM_SrtpProtect", "SRTP protect alone");
  benchmark::Shutdown();
  return 0;
}
