/*
 * Parses a browser's SDP offer into SdpOffer, chooses the sections to serve, and writes the answer
 * text. ParseOffer reads the lines in order and passes each a= attribute to ApplyAttribute with
 * the current section, or with none before the first m= line. In that case the ice, fingerprint
 * and setup values become session defaults, which are copied at the end into sections that lack
 * their own. PlanAnswer picks at most one data section and one VP8 video section, plus the section
 * whose credentials and DTLS role act as the shared transport. WriteAnswer takes that plan with
 * the same offer and writes one answer section per offered section, in order.
 */
#include "rtc/layers/sdp.h"

#include <charconv>
#include <cstdio>

namespace orvanta::rtc {
namespace {

// Limits on the input. Past the byte limit or the section limit, ParseOffer fails. The section
// limit also caps the BUNDLE mids kept. Candidates past the per-section limit are dropped
// silently.
constexpr size_t kMaxSdpBytes = 256 * 1024;
constexpr size_t kMaxSections = 64;
constexpr size_t kMaxCandidatesPerSection = 256;

// Splits on the space character only: runs collapse, and leading and trailing spaces vanish, so "a
// b " gives {"a", "b"}. A tab stays inside its part.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  // from_chars must consume the whole text, so "12x" fails. Text that is out of range for T also
  // fails, e.g. "70000" into a uint16_t.
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// RFC 4566 token characters, plus '/' where a protocol name allows it.
bool IsToken(std::string_view s, bool slash = false) {
  // Space, tab, CR and LF are never token characters, so a text that passes here cannot add or
  // split a line when the answer repeats it.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos || (slash && c == '/');
    if (!ok) return false;
  }
  return true;
}

// Folds ASCII letters only. Sizes are compared first, so the loop may index both texts freely.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Attributes that may stand at session level and apply to every section without its own.
struct SessionDefaults {
  std::string ice_ufrag, ice_pwd, setup;
  std::vector<uint8_t> fingerprint;
};

// Records which of the defaultable attributes a section set itself. ParseOffer keeps one entry per
// m= section at the same index and, after the last line, fills in the unset ones from
// SessionDefaults.
struct SectionState {
  bool has_ufrag = false, has_pwd = false, has_fingerprint = false, has_setup = false;
};

// Applies one attribute text (without "a=") to section m, or to session when m is null; st is null
// exactly when m is. The text before the first ':' is the name and the rest is the value, so
// "rtcp-mux" has an empty value. Unknown names are ignored, and a returned Error ends the parse.
Error ApplyAttribute(std::string_view attr, SdpMedia* m, SessionDefaults& session, SectionState* st,
                     SdpOffer& offer) {
  std::string_view name = attr, value;
  if (auto colon = attr.find(':'); colon != std::string_view::npos) {
    name = attr.substr(0, colon);
    value = attr.substr(colon + 1);
  }
  if (name == "ice-ufrag") {
    // The comma operator keeps both assignments under the if. Only the section form records that
    // the value was set, and an empty value still counts as set.
    if (m) m->ice_ufrag = value, st->has_ufrag = true;
    else session.ice_ufrag = value;
  } else if (name == "ice-pwd") {
    if (m) m->ice_pwd = value, st->has_pwd = true;
    else session.ice_pwd = value;
  } else if (name == "fingerprint") {
    auto parts = SplitSpaces(value);
    if (parts.size() != 2) return Error("ongeldige fingerprint-regel");
    // A line with another hash is accepted but stored nowhere. An offer with only sha-1 therefore
    // parses, then fails in PlanAnswer for lack of a 32-byte fingerprint.
    if (!EqualsIgnoreCase(parts[0], "sha-256")) return {};  // other hashes are not used
    auto digest = ParseFingerprint(parts[1]);
    if (!digest) return Error("ongeldige sha-256 fingerprint");
    if (m) m->fingerprint_sha256 = *digest, st->has_fingerprint = true;
    else session.fingerprint = *digest;
  } else if (name == "setup") {
    if (m) m->setup = value, st->has_setup = true;
    else session.setup = value;
  } else if (name == "group") {
    auto parts = SplitSpaces(value);
    // Only the first BUNDLE group counts, whether at session or section level. At most
    // kMaxSections mids are kept, the tag first.
    if (!parts.empty() && parts[0] == "BUNDLE" && offer.bundle.empty()) {
      for (size_t i = 1; i < parts.size() && i <= kMaxSections; ++i) offer.bundle.emplace_back(parts[i]);
    }
  } else if (!m) {
    return {};
  } else if (name == "mid") {
    m->mid = value;
  } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
    // The last direction attribute in the section wins. Without one, the section keeps "sendrecv".
    m->direction = name;
  } else if (name == "rtcp-mux") {
    m->rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m->rtcp_rsize = true;
  } else if (name == "bundle-only") {
    m->bundle_only = true;
  } else if (name == "sctp-port") {
    uint16_t port = 0;
    if (!ParseNumber(value, port) || port == 0) return Error("ongeldige sctp-port");
    m->sctp_port = port;
  } else if (name == "sctpmap") {
    // "<port> webrtc-datachannel [<streams>]", the older form of the data section.
    auto parts = SplitSpaces(value);
    uint16_t port = 0;
    // The port must be valid even when the protocol is not webrtc-datachannel, but only that
    // protocol marks the section as the older form.
    if (parts.size() < 2 || !ParseNumber(parts[0], port) || port == 0) return Error("ongeldige sctpmap-regel");
    if (parts[1] == "webrtc-datachannel") {
      m->sctpmap = true;
      m->sctp_port = port;
    }
  } else if (name == "max-message-size") {
    uint64_t size = 0;
    // Any value that parses is stored, including 0.
    if (!ParseNumber(value, size)) return Error("ongeldige max-message-size");
    m->max_message_size = size;
  } else if (name == "rtpmap") {
    // "<pt> <name>/<clock>[/<channels>]"
    auto parts = SplitSpaces(value);
    SdpMedia::Codec codec;
    if (parts.size() != 2 || !ParseNumber(parts[0], codec.payload_type)) return Error("ongeldige rtpmap-regel");
    auto spec = parts[1];
    auto slash = spec.find('/');
    if (slash == std::string_view::npos) return Error("ongeldige rtpmap-regel");
    codec.name = spec.substr(0, slash);
    auto rest = spec.substr(slash + 1);
    // Cuts off any channel count: "111 opus/48000/2" gives name "opus" and clock 48000. Once 256
    // codecs are stored, further rtpmap lines are still checked but dropped.
    rest = rest.substr(0, rest.find('/'));
    if (!ParseNumber(rest, codec.clock_rate)) return Error("ongeldige rtpmap-regel");
    if (m->codecs.size() < 256) m->codecs.push_back(std::move(codec));
  } else if (name == "candidate") {
    // The whole attribute text is stored, "candidate:" included.
    if (m->candidates.size() < kMaxCandidatesPerSection) m->candidates.emplace_back(attr);
  } else if (name == "end-of-candidates") {
    m->end_of_candidates = true;
  }
  return {};
}

bool ContainsIgnoreCase(std::string_view hay, std::string_view needle) {
  // When the needle is longer than hay, the loop never runs and the result is false.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (EqualsIgnoreCase(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Texts of the offer that the answer repeats (mids, media kinds, protocols, a format)
// must be plain tokens, and must not carry the word our own fingerprint line is found by.
bool Echoable(std::string_view s, bool slash = false) {
  // Tokens keep repeated texts from starting new answer lines. The word ban keeps each answer
  // section to exactly one line containing "fingerprint", in any case: our own.
  return IsToken(s, slash) && !ContainsIgnoreCase(s, "fingerprint");
}

}  // namespace

bool SdpMedia::IsDataChannel() const {
  // There are two accepted forms. With sctpmap, the proto must be "DTLS/SCTP" and the single
  // format must equal the port, e.g. "5000" for sctpmap:5000. Otherwise either SCTP proto with the
  // single format "webrtc-datachannel" is accepted.
  if (kind != "application" || formats.size() != 1) return false;
  if (sctpmap) return proto == "DTLS/SCTP" && sctp_port && formats[0] == std::to_string(*sctp_port);
  return (proto == "UDP/DTLS/SCTP" || proto == "DTLS/SCTP") && formats[0] == "webrtc-datachannel";
}

int SdpMedia::Vp8PayloadType() const {
  for (const auto& c : codecs) {
    // The first rtpmap named VP8 in any case with clock 90000 wins.
    if (EqualsIgnoreCase(c.name, "VP8") && c.clock_rate == 90000) return c.payload_type;
  }
  return -1;
}

std::string FormatFingerprint(const std::vector<uint8_t>& digest) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < digest.size(); ++i) {
    // Upper-case hex with a colon before every byte but the first: {0xAB, 0x01} gives "AB:01". buf
    // fits ":%02X" plus its terminator exactly.
    std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", digest[i]);
    out += buf;
  }
  return out;
}

std::optional<std::vector<uint8_t>> ParseFingerprint(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // 32 hex pairs and 31 colons make exactly 95 characters. Mixed case is accepted.
  if (hex.size() != 32 * 3 - 1) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[i * 3]), lo = nibble(hex[i * 3 + 1]);
    // The last pair has no separator after it, so the colon check stops before it.
    if (hi < 0 || lo < 0 || (i < 31 && hex[i * 3 + 2] != ':')) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

Result<SdpOffer> ParseOffer(std::string_view text) {
  // Checked before anything is parsed.
  if (text.size() > kMaxSdpBytes) return Fail("sdp te groot");
  SdpOffer offer;
  SessionDefaults session;
  std::vector<SectionState> states;
  bool first = true;
  size_t line_no = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A line may end in LF or CRLF, and a final line without a newline is still read.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // line_no also counts empty lines, so the error names the line's place in the text.
    if (line.size() < 2 || line[1] != '=') return Fail("sdp: regel " + std::to_string(line_no) + " ongeldig");
    char type = line[0];
    std::string_view value = line.substr(2);
    // The first non-empty line must be exactly "v=0". Other non-attribute lines after it, such as
    // o=, s= and c=, are skipped.
    if (first) {
      if (type != 'v' || value != "0") return Fail("sdp: begint niet met v=0");
      first = false;
      continue;
    }
    if (type == 'm') {
      if (offer.media.size() >= kMaxSections) return Fail("sdp: te veel secties");
      auto parts = SplitSpaces(value);
      if (parts.size() < 4) return Fail("sdp: ongeldige m-regel");
      SdpMedia m;
      m.kind = parts[0];
      // A port count as in "9/2" is cut off. The port must fit in uint16_t.
      auto port = parts[1].substr(0, parts[1].find('/'));
      if (!ParseNumber(port, m.port)) return Fail("sdp: ongeldige poort in m-regel");
      m.proto = parts[2];
      // Formats start at the fourth part, with at most 297 kept. At least one is always present
      // because four parts are required, which the formats[0] check below relies on.
      for (size_t i = 3; i < parts.size() && i < 300; ++i) m.formats.emplace_back(parts[i]);
      offer.media.push_back(std::move(m));
      states.emplace_back();
      continue;
    }
    if (type != 'a') continue;
    // Before the first m= line, attributes go to the session defaults.
    SdpMedia* m = offer.media.empty() ? nullptr : &offer.media.back();
    SectionState* st = states.empty() ? nullptr : &states.back();
    if (auto err = ApplyAttribute(value, m, session, st, offer)) {
      return Fail(Error::Wrap("sdp: regel " + std::to_string(line_no), err));
    }
  }
  // first is still set only when no non-empty line was read.
  if (first) return Fail("sdp: leeg");
  if (offer.media.empty()) return Fail("sdp: geen media-secties");
  // Rejected sections are checked too, because WriteAnswer repeats their kind, proto and first
  // format as well.
  for (const auto& mid : offer.bundle) {
    if (!Echoable(mid)) return Fail("sdp: ongeldige mid in de BUNDLE-groep");
  }
  for (const auto& m : offer.media) {
    if (!Echoable(m.kind) || !Echoable(m.proto, true) || !Echoable(m.formats[0])) return Fail("sdp: ongeldige m-regel");
    if (!m.mid.empty() && !Echoable(m.mid)) return Fail("sdp: ongeldige mid");
  }
  for (size_t i = 0; i < offer.media.size(); ++i) {
    auto& m = offer.media[i];
    // A section that set a value keeps it, even an empty one; only unset values come from the
    // session level.
    if (!states[i].has_ufrag) m.ice_ufrag = session.ice_ufrag;
    if (!states[i].has_pwd) m.ice_pwd = session.ice_pwd;
    if (!states[i].has_fingerprint) m.fingerprint_sha256 = session.fingerprint;
    if (!states[i].has_setup) m.setup = session.setup;
  }
  return offer;
}

// A section is a candidate only if it has a mid, is not rejected by port 0 (unless bundle-only),
// lies in the BUNDLE group when there is one, and is in only_mids when that is given. The first
// data section and the first suitable video section win, and later ones stay rejected.
Result<AnswerPlan> PlanAnswer(const SdpOffer& offer, const std::set<std::string>* only_mids) {
  AnswerPlan plan;
  plan.sections.resize(offer.media.size());
  auto in_bundle = [&](const SdpMedia& m) {
    if (offer.bundle.empty()) return true;
    for (const auto& mid : offer.bundle) {
      if (mid == m.mid) return true;
    }
    return false;
  };
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (m.port == 0 && !m.bundle_only) continue;  // already rejected by the offerer
    if (m.mid.empty() || !in_bundle(m)) continue;
    if (only_mids && !only_mids->count(m.mid)) continue;
    // The video direction is the offerer's, so recvonly or sendrecv means we may send.
    if (plan.data_index < 0 && m.IsDataChannel()) {
      plan.data_index = int(i);
      plan.sections[i] = {true, true};
    } else if (plan.video_index < 0 && m.kind == "video" && m.proto == "UDP/TLS/RTP/SAVPF" &&
               m.Vp8PayloadType() >= 0 && (m.direction == "recvonly" || m.direction == "sendrecv")) {
      plan.video_index = int(i);
      plan.sections[i] = {true, false};
    }
  }
  // Without a BUNDLE group every section would need its own transport: serve one.
  if (offer.bundle.empty() && plan.data_index >= 0 && plan.video_index >= 0) {
    // The data section is kept and the video section is dropped.
    plan.sections[size_t(plan.video_index)] = {};
    plan.video_index = -1;
  }
  // The transport is the one of the first served section in the BUNDLE group's order.
  for (const auto& mid : offer.bundle) {
    // The order follows the group, not the sections. With BUNDLE "0 1 2", rejected audio at 0 and
    // video accepted at 1, the transport is 1.
    for (size_t i = 0; i < offer.media.size() && plan.transport_index < 0; ++i) {
      if (plan.sections[i].accepted && offer.media[i].mid == mid) plan.transport_index = int(i);
    }
    if (plan.transport_index >= 0) break;
  }
  // Reached only without a BUNDLE group, since with one every accepted section lies in the group
  // and the loop finds it. The data section is preferred.
  if (plan.transport_index < 0) plan.transport_index = plan.data_index >= 0 ? plan.data_index : plan.video_index;
  if (plan.transport_index < 0) return Fail("geen bruikbare sectie in de offer");
  const auto& t = offer.media[size_t(plan.transport_index)];
  // Only the transport section's credentials and fingerprint are checked.
  if (t.ice_ufrag.empty() || t.ice_pwd.empty()) return Fail("offer zonder ice-ufrag of ice-pwd");
  if (t.fingerprint_sha256.size() != 32) return Fail("offer zonder sha-256 fingerprint");
  // "active" makes us the DTLS server. Empty, "actpass" and "passive" keep the client default, and
  // any other value fails.
  if (t.setup == "active") {
    plan.dtls_client = false;
  } else if (!t.setup.empty() && t.setup != "actpass" && t.setup != "passive") {
    return Fail("offer vraagt een onbekende DTLS-rol: " + t.setup);
  }
  return plan;
}

std::string WriteAnswer(const SdpOffer& offer, const AnswerPlan& plan, const AnswerParams& p) {
  // One identical fingerprint line is written into every section, rejected ones included.
  std::string fp = "a=fingerprint:sha-256 " + FormatFingerprint(p.fingerprint_sha256) + "\r\n";
  std::string out;
  out += "v=0\r\n";
  out += "o=- " + std::to_string(p.session_id) + " " + std::to_string(p.session_version) + " IN IP4 127.0.0.1\r\n";
  out += "s=-\r\nt=0 0\r\n";
  // BUNDLE group: the served mids, the transport's section first (it carries the tag).
  std::string group;
  // The transport's mid comes first, then the other accepted mids in the offer's group order. For
  // the offer BUNDLE "0 1 2" with transport 1 and data 2, this gives "a=group:BUNDLE 1 2". Without
  // an offered group, no group line is written.
  if (!offer.bundle.empty()) {
    group = " " + offer.media[size_t(plan.transport_index)].mid;
    for (const auto& mid : offer.bundle) {
      for (size_t i = 0; i < offer.media.size(); ++i) {
        if (plan.sections[i].accepted && int(i) != plan.transport_index && offer.media[i].mid == mid) {
          group += " " + mid;
        }
      }
    }
    out += "a=group:BUNDLE" + group + "\r\n";
  }
  out += "a=msid-semantic: WMS\r\n";
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (!plan.sections[i].accepted) {
      // A rejected section keeps the offer's kind, proto and first format, with port 0 and the
      // inactive direction, but no credentials, setup or SCTP lines.
      out += "m=" + m.kind + " 0 " + m.proto + " " + (m.formats.empty() ? std::string("0") : m.formats[0]) + "\r\n";
      out += "c=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) out += "a=mid:" + m.mid + "\r\n";
      out += fp;
      out += "a=inactive\r\n";
      continue;
    }
    std::string pt;
    // The data section is answered in the form it was offered in. The older form uses our port as
    // its single format.
    if (plan.sections[i].data && m.sctpmap) {
      out += "m=application 9 DTLS/SCTP " + std::to_string(p.sctp_port) + "\r\n";
    } else if (plan.sections[i].data) {
      out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    } else {
      // The offer's VP8 payload type is reused; PlanAnswer only serves video that has one.
      pt = std::to_string(m.Vp8PayloadType());
      out += "m=" + m.kind + " 9 " + m.proto + " " + pt + "\r\n";
    }
    out += "c=IN IP4 0.0.0.0\r\n";
    out += "a=mid:" + m.mid + "\r\n";
    out += "a=ice-ufrag:" + p.ice_ufrag + "\r\n";
    out += "a=ice-pwd:" + p.ice_pwd + "\r\n";
    out += "a=ice-options:trickle\r\n";
    out += fp;
    // As client we write "active", as server "passive".
    out += plan.dtls_client ? "a=setup:active\r\n" : "a=setup:passive\r\n";
    out += "a=rtcp-mux\r\n";
    if (plan.sections[i].data && m.sctpmap) {
      out += "a=sctpmap:" + std::to_string(p.sctp_port) + " webrtc-datachannel 65535\r\n";
      out += "a=max-message-size:" + std::to_string(p.max_message_size) + "\r\n";
    } else if (plan.sections[i].data) {
      out += "a=sctp-port:" + std::to_string(p.sctp_port) + "\r\n";
      out += "a=max-message-size:" + std::to_string(p.max_message_size) + "\r\n";
    } else {
      // With a track the section sends and names its stream and track; without one it is inactive.
      if (p.track) {
        out += "a=sendonly\r\n";
        out += "a=msid:" + p.track->stream_id + " " + p.track->track_id + "\r\n";
      } else {
        out += "a=inactive\r\n";  // no track attached
      }
      if (m.rtcp_rsize) out += "a=rtcp-rsize\r\n";
      out += "a=rtpmap:" + pt + " VP8/90000\r\n";
      // These four feedback types are the only ones written.
      for (const char* fb : {"nack", "nack pli", "ccm fir", "goog-remb"}) out += "a=rtcp-fb:" + pt + " " + fb + "\r\n";
      if (p.track) {
        auto ssrc = "a=ssrc:" + std::to_string(p.track->ssrc);
        // Both ssrc lines tie our SSRC to the track's CNAME and msid.
        out += ssrc + " cname:" + p.track->cname + "\r\n";
        out += ssrc + " msid:" + p.track->stream_id + " " + p.track->track_id + "\r\n";
      }
    }
  }
  return out;
}

}  // namespace orvanta::rtc
