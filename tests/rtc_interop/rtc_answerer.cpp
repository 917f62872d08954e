// Hosts our answering peer connection for the interop scripts. Signalling is line-based on
// stdin/stdout, with variable texts in hex:
//   in:  offer <hex sdp> | candidate <hex candidate> <mid> | video <frames> |
//        close [<label> <n>] | quit
//   out: ready | answer <hex sdp> | candidate <hex candidate> <mid> <mline> <ufrag> | candidate-end |
//        state <name> | cert <sha-256 hex> |
//        pair <state> <nominated> <local type> <remote type> <ids> <local relay protocol|-> |
//        channel <label> <ordered> <rtx|-> <life|-> |
//        refused <label> | open <label> | message <label> text|binary <size> | closed <label> |
//        bulk-done <label> <bytes> | sink-done <label> | track <payload type> | feedback pli|fir |
//        video-done <frames> <packets> <failed writes> | error <text>
// Behaviour: channels that are not reliable and ordered, or whose label is not one of the
// console's, are closed at once; each admitted channel greets with "hallo <label>"; every
// message is echoed (binary too large to echo is answered with "ontvangen <size>"); the
// text "sleep <ms>" holds the channel's handler that long before the echo (and the line
// "slept <label>"); the text "bulk <n>" makes us send n bytes of binary in 16 KiB messages; after the text "sink <n>"
// the channel's binary messages are only counted, until n bytes have come ("sink-done"). When the offer has a
// video section we attach a track; "video <n>" sends n frames of a synthetic VP8 picture
// through it at 30 frames a second, with a key frame whenever the console asks for one.
// "close <label> <n>" sends n-1 texts of 65536 bytes and then "bye" on that channel, and
// closes the connection right after, so the last messages are still queued at the close.
//
// Options: --ice-url URL (up to four) and --ice-username NAME give the connection one ICE
// server; its credential comes from the environment variable OV_ICE_CREDENTIAL, so that it
// does not show in the process list. --relay-only leaves the relay path as the only one:
// no host candidates gathered, only relay candidates signalled, and only the console's
// relay candidates paired (none learned from its checks).

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "rtc/peer_connection.h"
#include "line_io.h"
#include "vp8_stream.h"

using namespace orvanta::rtc;

namespace {

using orvanta::interop::Hex;
using orvanta::interop::Out;
using orvanta::interop::Unhex;

std::string Sha256Hex(const std::vector<uint8_t>& der) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(digest), len));
}

// Sends n bytes in 16 KiB messages, waiting for the buffered amount to drain.
void Bulk(std::shared_ptr<DataChannel> dc, size_t total) {
  constexpr size_t kChunk = DataChannel::kMaxBinaryBytes;
  constexpr size_t kHigh = 1024 * 1024;
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  std::mutex mu;
  std::condition_variable cv;
  dc->set_buffered_amount_low_threshold(kHigh / 2);
  dc->on_buffered_amount_low([&] { cv.notify_all(); });
  size_t sent = 0;
  while (sent < total && dc->is_open()) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return dc->buffered_amount() < kHigh; });
    }
    if (dc->buffered_amount() >= kHigh) continue;
    size_t n = std::min(kChunk, total - sent);
    if (dc->send(std::span<const uint8_t>(chunk.data(), n))) break;
    sent += n;
  }
  dc->on_buffered_amount_low(nullptr);
  Out("bulk-done " + dc->label() + " " + std::to_string(sent));
}

// One stream for the whole run, so that a second "video" goes on with its sequence numbers.
void SendVideo(std::shared_ptr<VideoTrack> sender, int frames, std::atomic<bool>* key_wanted) {
  static orvanta::rtc::testing::Vp8Stream stream;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!stream.ok()) {
    Out("error " + Hex("vp8 encoder"));
    return;
  }
  size_t packets = 0, failed = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    // A frame's packets leave together, as the agent's paced track hands over a burst.
    const auto frame = stream.NextFrame(key_wanted->exchange(false));
    const std::vector<std::span<const uint8_t>> batch(frame.begin(), frame.end());
    packets += batch.size();
    if (sender->write_batch(batch)) failed += batch.size();
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  Out("video-done " + std::to_string(frames) + " " + std::to_string(packets) + " " + std::to_string(failed));
}

bool IsRelayCandidate(const std::string& candidate) { return candidate.find(" typ relay") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  PeerConnectionConfig config;
  bool relay_only = false;
  IceServer server;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--relay-only") {
      relay_only = true;
    } else if (arg == "--ice-url" && i + 1 < argc) {
      server.urls.push_back(argv[++i]);
    } else if (arg == "--ice-username" && i + 1 < argc) {
      server.username = argv[++i];
    } else {
      Out("error " + Hex("onbekende optie: " + arg));
      return 2;
    }
  }
  if (!server.urls.empty()) {
    if (const char* credential = std::getenv("OV_ICE_CREDENTIAL")) server.credential = credential;
    config.ice_server = server;
  }
  config.ice.include_loopback = true;
  if (relay_only) {
    config.ice.gather_host = false;
    config.ice.accept_host_and_prflx_remote = false;
  }
  auto created = PeerConnection::Create(config);
  if (!created) {
    Out("error " + Hex(created.error().text()));
    return 1;
  }
  auto pc = std::move(*created);
  std::vector<std::thread> workers;
  std::mutex workers_mu;
  std::shared_ptr<VideoTrack> video;
  std::atomic<bool> key_wanted{false};

  pc->on_local_candidate([relay_only](std::optional<IceCandidateInit> c) {
    if (!c) {
      Out("candidate-end");
      return;
    }
    if (relay_only && !IsRelayCandidate(c->candidate)) return;  // e.g. a server-reflexive one
    Out("candidate " + Hex(c->candidate) + " " + c->sdp_mid.value_or("") + " " +
        std::to_string(c->sdp_mline_index.value_or(-1)) + " " + c->username_fragment.value_or(""));
  });
  std::weak_ptr<PeerConnection> weak = pc;
  std::promise<void> closed;
  pc->on_state([weak, &closed](PeerConnectionState s) {
    Out(std::string("state ") + StateName(s));
    if (s == PeerConnectionState::Closed) closed.set_value();
    if (s == PeerConnectionState::Connected) {
      if (auto p = weak.lock()) {
        Out("cert " + Sha256Hex(p->remote_certificate_der()));
        auto stats = p->stats();
        if (stats && !stats->pairs.empty()) {
          const auto& pair = stats->pairs[0];
          Out("pair " + pair.state + " " + (pair.nominated ? "1" : "0") + " " + stats->local_candidates[0].candidate_type +
              " " + stats->remote_candidates[0].candidate_type + " " +
              (pair.local_candidate_id == stats->local_candidates[0].id ? "1" : "0") +
              (pair.remote_candidate_id == stats->remote_candidates[0].id ? "1" : "0") + " " +
              (stats->local_candidates[0].relay_protocol.empty() ? "-" : stats->local_candidates[0].relay_protocol));
        }
      }
    }
  });
  static const std::set<std::string> kLabels = {"control", "input", "clip", "file", "chat", "draw", "term"};
  std::map<std::string, std::shared_ptr<DataChannel>> admitted;
  std::mutex admitted_mu;
  pc->on_data_channel([&](std::shared_ptr<DataChannel> dc) {
    auto opt = [](std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("-"); };
    Out("channel " + dc->label() + " " + (dc->ordered() ? "1" : "0") + " " + opt(dc->max_retransmits()) + " " +
        opt(dc->max_packet_life_time()));
    if (!dc->ordered() || dc->max_retransmits() || dc->max_packet_life_time() || !kLabels.count(dc->label())) {
      Out("refused " + dc->label());
      dc->on_close([label = dc->label()] { Out("closed " + label); });
      dc->close();
      return;
    }
    {
      std::lock_guard lock(admitted_mu);
      admitted[dc->label()] = dc;
    }
    std::weak_ptr<DataChannel> wdc = dc;
    dc->on_open([wdc] {
      if (auto d = wdc.lock()) {
        Out("open " + d->label());
        (void)d->send_text("hallo " + d->label());
      }
    });
    dc->on_close([label = dc->label()] { Out("closed " + label); });
    // Bytes still to come in a sink (0: none); only the channel's own thread uses it.
    auto sinking = std::make_shared<size_t>(0);
    dc->on_message([wdc, sinking, &workers, &workers_mu](const DataChannelMessage& m) {
      auto d = wdc.lock();
      if (!d) return;
      if (*sinking && m.binary) {
        *sinking -= std::min(*sinking, m.data.size());
        if (!*sinking) Out("sink-done " + d->label());
        return;
      }
      Out("message " + d->label() + (m.binary ? " binary " : " text ") + std::to_string(m.data.size()));
      if (!m.binary && m.text().rfind("sleep ", 0) == 0) {
        // A slow handler: holds up this channel only.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(m.text().substr(6)))));
        Out("slept " + d->label());
      }
      if (!m.binary && m.text().rfind("sink ", 0) == 0) {
        *sinking = std::stoul(std::string(m.text().substr(5)));
        return;
      }
      if (!m.binary && m.text().rfind("bulk ", 0) == 0) {
        size_t n = std::stoul(std::string(m.text().substr(5)));
        std::lock_guard lock(workers_mu);
        workers.emplace_back(Bulk, d, n);
        return;
      }
      orvanta::Error err;
      if (!m.binary) {
        err = d->send_text(m.text());
      } else if (m.data.size() <= DataChannel::kMaxBinaryBytes) {
        err = d->send(m.data);
      } else {
        err = d->send_text("ontvangen " + std::to_string(m.data.size()));
      }
      if (err) Out("error " + Hex(err.text()));
    });
  });

  Out("ready");  // the connection exists; offers are taken from here on
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "offer") {
      std::string hex;
      in >> hex;
      if (auto err = pc->set_remote_description(Unhex(hex))) {
        Out("error " + Hex(err.text()));
        continue;
      }
      if (auto track = pc->add_track("screen", "orvanta")) {
        video = *track;
        Out("track " + std::to_string(video->payload_type()));
        // Feedback until the connection closes.
        std::lock_guard lock(workers_mu);
        workers.emplace_back([video, &key_wanted] {
          while (auto fb = video->read_rtcp()) {
            for (const auto& p : *fb) {
              Out(std::holds_alternative<RtcpPli>(p) ? "feedback pli" : "feedback fir");
              key_wanted = true;
            }
          }
        });
      }
      auto answer = pc->create_answer();
      if (!answer) {
        Out("error " + Hex(answer.error().text()));
        continue;
      }
      if (auto err = pc->set_local_description(*answer)) Out("error " + Hex(err.text()));
      Out("answer " + Hex(pc->local_description()));
    } else if (cmd == "candidate") {
      std::string hex, mid;
      in >> hex >> mid;
      IceCandidateInit init{Unhex(hex), mid, std::nullopt, std::nullopt};
      if (auto err = pc->add_ice_candidate(init)) Out("error " + Hex(err.text()));
    } else if (cmd == "video") {
      int frames = 0;
      in >> frames;
      if (!video) {
        Out("error " + Hex("geen videotrack"));
        continue;
      }
      std::lock_guard lock(workers_mu);
      workers.emplace_back(SendVideo, video, frames, &key_wanted);
    } else if (cmd == "close") {
      std::string label;
      int n = 0;
      in >> label >> n;
      if (!label.empty()) {
        std::shared_ptr<DataChannel> dc;
        {
          std::lock_guard lock(admitted_mu);
          if (admitted.count(label)) dc = admitted[label];
        }
        const std::string filler(65536, 'x');
        for (int i = 1; dc && i <= n; ++i) {
          if (auto err = dc->send_text(i < n ? std::string_view(filler) : "bye")) Out("error " + Hex(err.text()));
        }
      }
      pc->close();
    } else if (cmd == "quit") {
      break;
    }
  }
  pc->close();
  closed.get_future().wait();
  {
    std::lock_guard lock(workers_mu);
    for (auto& t : workers) t.join();
  }
  // Destroy the connection here, not on its callback thread, so that it is gone before exit.
  while (pc.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pc.reset();
  return 0;
}
