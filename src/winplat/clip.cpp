#include "winplat/clip.h"

#include "agent/channels/clipboard.h"
#include "agent/channels/dib.h"
#include "base/unicode.h"

namespace orvanta::winplat {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  s = std::move(out);
}

}  // namespace

std::string ClipTextFromUnits(std::span<const uint8_t> units) {
  std::u16string w;
  w.reserve(units.size() / 2);
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(units[i] | (units[i + 1] << 8));
    if (u == 0) break;
    w.push_back(u);
  }
  std::string text = Utf8FromUtf16(w);
  replaceAll(text, "\r\n", "\n");
  return text;
}

Bytes ClipTextToUnits(std::string_view utf8) {
  std::string text(utf8);
  replaceAll(text, "\r\n", "\n");
  replaceAll(text, "\n", "\r\n");
  const std::u16string w = Utf16FromUtf8(text);
  Bytes out;
  out.reserve(w.size() * 2 + 2);
  for (char16_t u : w) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

void LateWrites::Record(uint32_t before, uint32_t after) {
  std::lock_guard lock(mu_);
  any_ = true;
  before_ = before;
  after_ = after;
}

uint32_t LateWrites::Map(uint32_t raw) const {
  std::lock_guard lock(mu_);
  return any_ && raw == after_ ? before_ : raw;
}

bool WriteHandOff::Begin() {
  std::lock_guard lock(mu_);
  return !gaveUp_;
}

bool WriteHandOff::Finish(Outcome o) {
  std::lock_guard lock(mu_);
  finished_ = true;
  outcome_ = o;
  return gaveUp_;
}

std::optional<WriteHandOff::Outcome> WriteHandOff::GiveUp() {
  std::lock_guard lock(mu_);
  if (finished_) return outcome_;
  gaveUp_ = true;
  return std::nullopt;
}

WriteHandOff::Outcome WriteHandOff::Get() {
  std::lock_guard lock(mu_);
  return outcome_;
}

Result<std::optional<Bytes>> Clipboard::get(uint32_t format, size_t max) {
  Bytes b;
  switch (native_.Get(format, max, b)) {
    case kClipOK:
      return std::optional<Bytes>(std::move(b));
    case kClipAbsent:
      return std::optional<Bytes>();
    case kClipTooLarge:
      return Fail(agent::ErrClipTooBigToRead(format == kCfUnicodeText ? "text/plain" : "image/png"));
    default:
      return Fail("klembord niet te lezen");
  }
}

Result<std::optional<agent::ClipData>> Clipboard::Read() {
  using Out = std::optional<agent::ClipData>;
  auto text = get(kCfUnicodeText, kClipTextMax);
  if (!text) return Fail(text.error());
  if (*text) {
    if ((*text)->size() < 2) return Out();
    std::string s = ClipTextFromUnits(**text);
    return Out(agent::ClipData{"text/plain", Bytes(s.begin(), s.end()), nullptr});
  }
  auto png = get(native_.PngFormat(), kClipPngMax);
  if (!png) return Fail(png.error());
  if (*png) return Out(agent::ClipData{"image/png", std::move(**png), nullptr});
  for (uint32_t format : {kCfDibV5, kCfDib}) {
    auto dib = get(format, kClipBitmapMax);
    if (!dib) return Fail(dib.error());
    if (!*dib) continue;
    auto pic = agent::DecodeDIB(**dib);
    if (!pic) continue;
    return Out(agent::ClipData{"image/png", {}, std::make_shared<agent::Picture>(std::move(*pic))});
  }
  return Out();
}

Result<uint32_t> Clipboard::Write(const agent::ClipData& d) {
  uint32_t seq = 0;
  int r;
  if (d.mime == "text/plain") {
    const Bytes units = ClipTextToUnits(std::string_view(reinterpret_cast<const char*>(d.data.data()), d.data.size()));
    r = native_.Set({kCfUnicodeText, units}, {}, seq);
  } else if (d.mime == "image/png") {
    if (d.data.empty() || !d.picture) return Fail("afbeelding ontbreekt");
    const Bytes dib = agent::EncodeDIB(*d.picture);
    r = native_.Set({native_.PngFormat(), d.data}, {kCfDib, dib}, seq);
  } else {
    return Fail("onbekende soort");
  }
  if (r != kClipOK) return Fail("klembord niet te zetten");
  return seq;
}

}  // namespace orvanta::winplat
