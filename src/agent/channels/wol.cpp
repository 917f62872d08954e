#include "agent/channels/wol.h"

#include <cstdio>

namespace orvanta::agent {

MagicPacket MakeMagicPacket(const protocol::MAC& mac) {
  MagicPacket p;
  std::fill_n(p.begin(), 6, 0xFF);
  for (size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + i * 6);
  return p;
}

std::vector<std::string> WolTargets(const std::optional<std::vector<NetInterface>>& interfaces) {
  const std::string limited = "255.255.255.255:9";
  std::vector<std::string> targets{limited};
  if (!interfaces) return targets;
  for (const NetInterface& itf : *interfaces) {
    if (!itf.up || !itf.broadcast || itf.loopback) continue;
    for (const NetInterface::Address& a : itf.v4) {
      protocol::IPv4 b;
      for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(a.ip[i] | ~a.mask[i]);
      std::string t = protocol::FormatIPv4(b) + ":" + std::to_string(kWolPort);
      if (targets.size() < kMaxWolTargets && t != limited) targets.push_back(std::move(t));
    }
  }
  return targets;
}

WolSender::WolSender(std::shared_ptr<Writer> out, Clock& clock, WolNet& net)
    : out_(std::move(out)), clock_(clock), net_(net) {}

bool WolSender::Handle(const protocol::Wol& w) {
  if (w.Validate()) return false;
  {
    std::lock_guard lock(mu_);
    const MonoTime now = clock_.Monotonic();
    if (last_ && now - *last_ < kWolSpacing) return false;
    last_ = now;
  }
  const std::vector<std::string> targets = WolTargets(net_.Interfaces());
  std::vector<protocol::IPv4> ips;
  for (const std::string& t : targets) ips.push_back(*protocol::ParseIPv4(std::string_view(t).substr(0, t.rfind(':'))));
  int sent = 0;
  for (const std::string& text : w.MACs) {
    const std::optional<protocol::MAC> mac = protocol::ParseMAC(text);
    if (!mac) continue;
    const MagicPacket packet = MakeMagicPacket(*mac);
    for (const protocol::IPv4& ip : ips) {
      if (!net_.SendBroadcast(ip, kWolPort, packet)) ++sent;
    }
  }
  if (out_) {
    char line[160];
    std::snprintf(line, sizeof line, "Wake-on-LAN: magic packet voor %zu MAC-adres(sen), %d keer verstuurd\n",
                  w.MACs.size(), sent);
    out_->Write(line);
  }
  return sent > 0;
}

}  // namespace orvanta::agent
