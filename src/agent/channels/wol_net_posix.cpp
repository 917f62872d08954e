// The interface list and broadcast datagrams through POSIX sockets.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "agent/channels/wol.h"

namespace orvanta::agent {

namespace {

protocol::IPv4 bytesOf(const sockaddr* sa) {
  protocol::IPv4 ip{};
  std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return ip;
}

Error sysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

class PosixWolNet final : public WolNet {
 public:
  std::optional<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<NetInterface> out;
    std::map<std::string, size_t> index;  // name -> position in out, in the system's order
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      auto [it, added] = index.try_emplace(a->ifa_name, out.size());
      if (added) {
        NetInterface itf;
        itf.up = (a->ifa_flags & IFF_UP) != 0;
        itf.broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
        itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(std::move(itf));
      }
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      out[it->second].v4.push_back({bytesOf(a->ifa_addr), bytesOf(a->ifa_netmask)});
    }
    freeifaddrs(list);
    return out;
  }

  Error SendBroadcast(const protocol::IPv4& ip, uint16_t port, std::span<const uint8_t> packet) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, ip.data(), 4);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket");
    Error err;
    const int on = 1;
    timeval limit{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kWolSendLimit).count()), 0};
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      err = sysError("SO_BROADCAST");
    } else if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      err = sysError("connect");
    } else {
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      const ssize_t n = send(fd, packet.data(), packet.size(), 0);
      if (n < 0) err = sysError("send");
    }
    close(fd);
    return err;
  }
};

}  // namespace

WolNet& SystemWolNet() {
  static PosixWolNet net;
  return net;
}

}  // namespace orvanta::agent
