#include "rtc/layers/srtp_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rtc/layers/dtls.h"
#include "rtc/layers/rtcp.h"
#include "rtc/layers/rtp_test_packets.h"

#include <boost/asio/io_context.hpp>

namespace orvanta::rtc {
namespace {

SrtpKeys Keys(uint8_t seed) {
  SrtpKeys k;
  for (uint8_t i = 0; i < 16; ++i) {
    k.local_key.push_back(static_cast<uint8_t>(seed + i));
    k.remote_key.push_back(static_cast<uint8_t>(seed + 100 + i));
  }
  for (uint8_t i = 0; i < 14; ++i) {
    k.local_salt.push_back(static_cast<uint8_t>(seed + 50 + i));
    k.remote_salt.push_back(static_cast<uint8_t>(seed + 150 + i));
  }
  return k;
}

SrtpKeys Mirrored(const SrtpKeys& k) { return {k.remote_key, k.remote_salt, k.local_key, k.local_salt}; }

std::unique_ptr<SrtpSession> Make(const SrtpKeys& k) {
  auto s = SrtpSession::Create(k);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

std::vector<uint8_t> Report(uint32_t ssrc) {
  std::vector<uint8_t> out;
  AppendSenderReport(out, {ssrc, 1, 2, 3, 4, {}});
  AppendSdesCname(out, ssrc, "cname");
  return out;
}

TEST(SrtpSessionTest, MirroredSessionsReadEachOther) {
  auto ours = Make(Keys(1));
  auto theirs = Make(Mirrored(Keys(1)));
  ASSERT_TRUE(ours && theirs);

  for (uint16_t seq = 100; seq < 103; ++seq) {
    const auto plain = testing::MakeRtp(96, seq, 9000u * seq, 0xabcdef01, seq == 102, std::vector<uint8_t>(1188, 7));
    auto packet = plain;
    ASSERT_FALSE(ours->ProtectRtp(packet));
    EXPECT_EQ(packet.size(), plain.size() + 10);  // 80-bit tag
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 12),
              std::vector<uint8_t>(plain.begin(), plain.begin() + 12));
    EXPECT_NE(packet, plain);
    ASSERT_FALSE(theirs->UnprotectRtp(packet));
    EXPECT_EQ(packet, plain);
  }

  // RTCP both ways: our reports out, the console's feedback in.
  const auto report = Report(0xabcdef01);
  auto packet = report;
  ASSERT_FALSE(ours->ProtectRtcp(packet));
  EXPECT_EQ(packet.size(), report.size() + 14);  // SRTCP index and tag
  ASSERT_FALSE(theirs->UnprotectRtcp(packet));
  EXPECT_EQ(packet, report);

  const auto feedback = Report(0x55);
  packet = feedback;
  ASSERT_FALSE(theirs->ProtectRtcp(packet));
  ASSERT_FALSE(ours->UnprotectRtcp(packet));
  EXPECT_EQ(packet, feedback);
}

TEST(SrtpSessionTest, RefusesTamperedReplayedAndForeignPackets) {
  auto ours = Make(Keys(1));
  auto console = Make(Mirrored(Keys(1)));
  auto stranger = Make(Mirrored(Keys(2)));
  ASSERT_TRUE(ours && console && stranger);

  auto protect = [&](uint32_t ssrc) {
    auto p = Report(ssrc);
    EXPECT_FALSE(console->ProtectRtcp(p));
    return p;
  };
  auto tampered = protect(1);
  tampered[10] ^= 1;
  EXPECT_TRUE(ours->UnprotectRtcp(tampered));

  const auto once = protect(2);
  auto first = once, second = once;
  EXPECT_FALSE(ours->UnprotectRtcp(first));
  EXPECT_TRUE(ours->UnprotectRtcp(second));  // replay

  auto foreign = Report(3);
  ASSERT_FALSE(stranger->ProtectRtcp(foreign));
  EXPECT_TRUE(ours->UnprotectRtcp(foreign));

  std::vector<uint8_t> runt = {0x80, 0xc8};
  EXPECT_TRUE(ours->UnprotectRtcp(runt));
  EXPECT_TRUE(ours->ProtectRtp(runt));
}

TEST(SrtpSessionTest, RefusesKeysOfTheWrongSize) {
  auto k = Keys(1);
  k.remote_salt.pop_back();
  EXPECT_FALSE(SrtpSession::Create(k));
  k = Keys(1);
  k.local_key.push_back(0);
  EXPECT_FALSE(SrtpSession::Create(k));
}

// The set-up runs on a thread of its own. A process that ends while it still runs (a
// connection made and dropped at once: the set-up begun, then the certificate made with
// OpenSSL on this thread) waits for it before OpenSSL cleans up at exit; otherwise the
// set-up went on in the freed library (a crash, or its error state left behind).
TEST(SrtpSessionTest, ExitDuringTheSetUpWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the set-up not yet made
  for (int i = 0; i < 3; ++i) {
    EXPECT_EXIT(
        {
          SrtpSession::Prepare();
          if (!DtlsCertificate::Generate()) std::exit(2);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

#ifdef _WIN32
// The Windows program reads no OpenSSL configuration file: one named by OPENSSL_CONF that
// loads only the null provider (and with it switches off the default one, which every
// algorithm of ours comes from) changes nothing for a process that starts with it.
TEST(SrtpSessionTest, AConfigurationFileIsNotRead) {
  const auto conf = std::filesystem::temp_directory_path() / "orvanta-openssl-test.cnf";
  std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                         "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n";
  ASSERT_EQ(_putenv_s("OPENSSL_CONF", conf.string().c_str()), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which inherits the variable
  EXPECT_EXIT(
      {
        SrtpSession::Prepare();  // the set-up as a connection starts it
        auto cert = DtlsCertificate::Generate();
        if (!cert) std::exit(2);
        boost::asio::io_context io;
        DtlsTransport dtls(io, *cert, DtlsTransport::Role::Client, std::vector<uint8_t>(32, 1));
        size_t flight = 0;
        dtls.send_datagram = [&](std::span<const uint8_t> d) { flight += d.size(); };
        if (dtls.Start() || flight == 0) std::exit(3);
        auto ours = SrtpSession::Create(Keys(1));
        auto theirs = SrtpSession::Create(Mirrored(Keys(1)));
        if (!ours || !theirs) std::exit(4);
        auto packet = Report(7);
        const auto plain = packet;
        if ((*ours)->ProtectRtcp(packet) || (*theirs)->UnprotectRtcp(packet) || packet != plain) std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  _putenv_s("OPENSSL_CONF", "");
  std::filesystem::remove(conf);
}
#endif

}  // namespace
}  // namespace orvanta::rtc
