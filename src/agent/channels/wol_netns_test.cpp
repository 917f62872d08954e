// Wake-on-LAN through the system's sockets, inside the private network namespace of
// scripts/netns-run: the packet leaves on ov0 (10.77.0.1/24) and a listener in the peer
// namespace (10.77.0.2 on ov1) receives it on UDP port 9.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "agent/channels/wol.h"
#include "testplat/testplat.h"

namespace orvanta::agent {
namespace {

// A UDP socket on port 9 in the peer's namespace, made on a thread that enters it.
int peerListener(const char* pid) {
  int fd = -1;
  std::thread([&] {
    const int ns = open(("/proc/" + std::string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kWolPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

TEST(WakeOnLanNetns, MagicPacketReachesThePeer) {
  const char* peer = std::getenv("OV_PEER_PID");
  if (peer == nullptr) GTEST_SKIP() << "runs inside scripts/netns-run";
  const int fd = peerListener(peer);
  ASSERT_GE(fd, 0);

  const std::vector<std::string> targets = WolTargets(SystemWolNet().Interfaces());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "10.77.0.255:9"), targets.end());

  auto out = std::make_shared<testplat::TextSink>();
  WolSender wol(out);
  EXPECT_TRUE(wol.Handle(protocol::Wol{{"02:00:5e:10:20:30"}}));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  uint8_t buf[200];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_EQ(n, 102);
  const MagicPacket want = MakeMagicPacket({0x02, 0x00, 0x5e, 0x10, 0x20, 0x30});
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf));
  EXPECT_NE(out->Text().find("voor 1 MAC-adres(sen)"), std::string::npos) << out->Text();
  close(fd);
}

}  // namespace
}  // namespace orvanta::agent
