#pragma once
// Session descriptions: reading a console's offer and writing our answer to it.
// We always answer; the offer comes from a browser (or a browser-like peer).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvanta::rtc {

// What one m= section of an offer says, with session-level values already applied
// where the section has none of its own.
struct SdpMedia {
  std::string kind;                  // "audio", "video", "application", ...
  uint16_t port = 0;
  std::string proto;                 // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
  std::string mid;
  std::string direction = "sendrecv";
  std::string ice_ufrag, ice_pwd;
  std::vector<uint8_t> fingerprint_sha256;  // 32 bytes, empty when the offer has none
  std::string setup;                 // "actpass", "active", "passive", or empty
  bool rtcp_mux = false, rtcp_rsize = false;
  std::optional<uint16_t> sctp_port;
  uint64_t max_message_size = 65536;  // 0: no limit
  bool sctpmap = false;              // older form: "DTLS/SCTP <port>" with a=sctpmap
  bool bundle_only = false;
  struct Codec {
    int payload_type = -1;
    std::string name;                // as written, e.g. "VP8"
    uint32_t clock_rate = 0;
  };
  std::vector<Codec> codecs;         // from a=rtpmap
  std::vector<std::string> candidates;  // "candidate:..." texts as offered
  bool end_of_candidates = false;

  bool IsDataChannel() const;
  // The offer's payload type for VP8/90000, or -1.
  int Vp8PayloadType() const;
};

struct SdpOffer {
  std::vector<SdpMedia> media;
  std::vector<std::string> bundle;   // mids of the first BUNDLE group, tag first
};

Result<SdpOffer> ParseOffer(std::string_view text);

// "AB:CD:..." in upper case.
std::string FormatFingerprint(const std::vector<uint8_t>& digest);
// Reads "ab:CD:..." of exactly 32 bytes.
std::optional<std::vector<uint8_t>> ParseFingerprint(std::string_view hex);

// Which offered sections we serve and on what terms.
struct AnswerPlan {
  struct Section {
    bool accepted = false;
    bool data = false;  // the data-channel section
  };
  std::vector<Section> sections;  // one per offered section, in order
  int data_index = -1;            // served data section, or -1
  int video_index = -1;           // served video section, or -1
  int transport_index = -1;       // section whose ufrag/pwd/fingerprint/setup we use
  // Our DTLS role: the client unless the offer insists on being it ("a=setup:active").
  bool dtls_client = true;
};

// Chooses the sections: the first data-channel section, and the first video section that
// offers VP8 and lets us send; all on one bundled transport. Fails when nothing can be
// served or the served transport lacks credentials, a sha-256 fingerprint, or a known
// setup role. "actpass" and "passive" make us the DTLS client, "active" the server.
// In a later offer of the same session only the sections of `only_mids` are served again.
Result<AnswerPlan> PlanAnswer(const SdpOffer& offer, const std::set<std::string>* only_mids = nullptr);

// The outgoing video track the answer announces on the served video section.
struct AnswerTrack {
  uint32_t ssrc = 0;
  std::string cname, stream_id, track_id;
};

struct AnswerParams {
  std::string ice_ufrag, ice_pwd;
  std::vector<uint8_t> fingerprint_sha256;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 262144;
  uint64_t session_id = 1;
  uint64_t session_version = 2;
  std::optional<AnswerTrack> track;  // without one the video section is inactive
};

std::string WriteAnswer(const SdpOffer& offer, const AnswerPlan& plan, const AnswerParams& params);

}  // namespace orvanta::rtc
