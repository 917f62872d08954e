// The interface list and broadcast datagrams through the IP helper and Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

#include "agent/channels/wol.h"

namespace orvanta::agent {

namespace {

Error wsaError(const char* what) { return Error(std::string(what) + " (code " + std::to_string(WSAGetLastError()) + ")"); }

class WinWolNet final : public WolNet {
 public:
  WinWolNet() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinWolNet() override {
    if (started_) WSACleanup();
  }

  std::optional<std::vector<NetInterface>> Interfaces() override {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return std::nullopt;
    std::vector<NetInterface> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      NetInterface itf;
      itf.up = a->OperStatus == IfOperStatusUp;
      switch (a->IfType) {
        case IF_TYPE_ETHERNET_CSMACD:
        case IF_TYPE_ISO88025_TOKENRING:
        case IF_TYPE_IEEE80211:
        case IF_TYPE_IEEE1394:
        case IF_TYPE_ATM:
          itf.broadcast = true;
          break;
        case IF_TYPE_SOFTWARE_LOOPBACK:
          itf.loopback = true;
          break;
        default:
          break;
      }
      for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (sa == nullptr || sa->sa_family != AF_INET || u->OnLinkPrefixLength > 32) continue;
        NetInterface::Address addr;
        std::memcpy(addr.ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        const uint32_t mask = u->OnLinkPrefixLength == 0 ? 0 : ~uint32_t{0} << (32 - u->OnLinkPrefixLength);
        for (int i = 0; i < 4; ++i) addr.mask[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
        itf.v4.push_back(addr);
      }
      out.push_back(std::move(itf));
    }
    return out;
  }

  Error SendBroadcast(const protocol::IPv4& ip, uint16_t port, std::span<const uint8_t> packet) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, ip.data(), 4);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return wsaError("socket");
    Error err;
    const BOOL on = TRUE;
    const DWORD limit = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(kWolSendLimit).count());
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      err = wsaError("SO_BROADCAST");
    } else if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      err = wsaError("connect");
    } else {
      (void)setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
      if (send(s, reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), 0) == SOCKET_ERROR) {
        err = wsaError("send");
      }
    }
    closesocket(s);
    return err;
  }

 private:
  bool started_ = false;
};

}  // namespace

WolNet& SystemWolNet() {
  static WinWolNet net;
  return net;
}

}  // namespace orvanta::agent
