#include "agent/channels/input.h"

#include <array>
#include <unordered_map>

#include "base/unicode.h"
#include "json/json.h"
#include "protocol/channels.h"

namespace orvanta::agent {

namespace {

using Entry = std::pair<std::string_view, ScanCode>;

constexpr ScanCode Plain(uint16_t c) { return {c, false}; }
constexpr ScanCode Ext(uint16_t c) { return {c, true}; }

constexpr std::array<Entry, 129> kKeys{{
    {"Escape", Plain(0x01)}, {"Digit1", Plain(0x02)}, {"Digit2", Plain(0x03)}, {"Digit3", Plain(0x04)},
    {"Digit4", Plain(0x05)}, {"Digit5", Plain(0x06)}, {"Digit6", Plain(0x07)}, {"Digit7", Plain(0x08)},
    {"Digit8", Plain(0x09)}, {"Digit9", Plain(0x0A)}, {"Digit0", Plain(0x0B)}, {"Minus", Plain(0x0C)},
    {"Equal", Plain(0x0D)}, {"Backspace", Plain(0x0E)}, {"Tab", Plain(0x0F)}, {"KeyQ", Plain(0x10)},
    {"KeyW", Plain(0x11)}, {"KeyE", Plain(0x12)}, {"KeyR", Plain(0x13)}, {"KeyT", Plain(0x14)},
    {"KeyY", Plain(0x15)}, {"KeyU", Plain(0x16)}, {"KeyI", Plain(0x17)}, {"KeyO", Plain(0x18)},
    {"KeyP", Plain(0x19)}, {"BracketLeft", Plain(0x1A)}, {"BracketRight", Plain(0x1B)}, {"Enter", Plain(0x1C)},
    {"ControlLeft", Plain(0x1D)}, {"KeyA", Plain(0x1E)}, {"KeyS", Plain(0x1F)}, {"KeyD", Plain(0x20)},
    {"KeyF", Plain(0x21)}, {"KeyG", Plain(0x22)}, {"KeyH", Plain(0x23)}, {"KeyJ", Plain(0x24)},
    {"KeyK", Plain(0x25)}, {"KeyL", Plain(0x26)}, {"Semicolon", Plain(0x27)}, {"Quote", Plain(0x28)},
    {"Backquote", Plain(0x29)}, {"ShiftLeft", Plain(0x2A)}, {"Backslash", Plain(0x2B)}, {"KeyZ", Plain(0x2C)},
    {"KeyX", Plain(0x2D)}, {"KeyC", Plain(0x2E)}, {"KeyV", Plain(0x2F)}, {"KeyB", Plain(0x30)},
    {"KeyN", Plain(0x31)}, {"KeyM", Plain(0x32)}, {"Comma", Plain(0x33)}, {"Period", Plain(0x34)},
    {"Slash", Plain(0x35)}, {"ShiftRight", Plain(0x36)}, {"NumpadMultiply", Plain(0x37)}, {"AltLeft", Plain(0x38)},
    {"Space", Plain(0x39)}, {"CapsLock", Plain(0x3A)}, {"F1", Plain(0x3B)}, {"F2", Plain(0x3C)},
    {"F3", Plain(0x3D)}, {"F4", Plain(0x3E)}, {"F5", Plain(0x3F)}, {"F6", Plain(0x40)},
    {"F7", Plain(0x41)}, {"F8", Plain(0x42)}, {"F9", Plain(0x43)}, {"F10", Plain(0x44)},
    {"NumLock", Plain(0x45)}, {"ScrollLock", Plain(0x46)}, {"Numpad7", Plain(0x47)}, {"Numpad8", Plain(0x48)},
    {"Numpad9", Plain(0x49)}, {"NumpadSubtract", Plain(0x4A)}, {"Numpad4", Plain(0x4B)}, {"Numpad5", Plain(0x4C)},
    {"Numpad6", Plain(0x4D)}, {"NumpadAdd", Plain(0x4E)}, {"Numpad1", Plain(0x4F)}, {"Numpad2", Plain(0x50)},
    {"Numpad3", Plain(0x51)}, {"Numpad0", Plain(0x52)}, {"NumpadDecimal", Plain(0x53)},
    {"IntlBackslash", Plain(0x56)}, {"F11", Plain(0x57)}, {"F12", Plain(0x58)}, {"NumpadEqual", Plain(0x59)},
    {"F13", Plain(0x64)}, {"F14", Plain(0x65)}, {"F15", Plain(0x66)}, {"F16", Plain(0x67)},
    {"F17", Plain(0x68)}, {"F18", Plain(0x69)}, {"F19", Plain(0x6A)}, {"F20", Plain(0x6B)},
    {"F21", Plain(0x6C)}, {"F22", Plain(0x6D)}, {"F23", Plain(0x6E)}, {"IntlRo", Plain(0x73)},
    {"F24", Plain(0x76)}, {"Convert", Plain(0x79)}, {"NonConvert", Plain(0x7B)}, {"IntlYen", Plain(0x7D)},
    {"NumpadComma", Plain(0x7E)},
    // With the E0 prefix.
    {"NumpadEnter", Ext(0x1C)}, {"ControlRight", Ext(0x1D)}, {"NumpadDivide", Ext(0x35)},
    {"PrintScreen", Ext(0x37)}, {"AltRight", Ext(0x38)}, {"Home", Ext(0x47)}, {"ArrowUp", Ext(0x48)},
    {"PageUp", Ext(0x49)}, {"ArrowLeft", Ext(0x4B)}, {"ArrowRight", Ext(0x4D)}, {"End", Ext(0x4F)},
    {"ArrowDown", Ext(0x50)}, {"PageDown", Ext(0x51)}, {"Insert", Ext(0x52)}, {"Delete", Ext(0x53)},
    {"MetaLeft", Ext(0x5B)}, {"MetaRight", Ext(0x5C)}, {"ContextMenu", Ext(0x5D)},
    {"AudioVolumeMute", Ext(0x20)}, {"AudioVolumeDown", Ext(0x2E)}, {"AudioVolumeUp", Ext(0x30)},
    {"MediaPlayPause", Ext(0x22)}, {"MediaStop", Ext(0x24)}, {"MediaTrackPrevious", Ext(0x10)},
    {"MediaTrackNext", Ext(0x19)},
}};

// Index of a button letter in InputHandler::buttons_, or -1.
int ButtonIndex(std::string_view b) {
  if (b == "l") return 0;
  if (b == "r") return 1;
  if (b == "m") return 2;
  return -1;
}

constexpr char kButtonLetters[3] = {'l', 'r', 'm'};

}  // namespace

std::span<const std::pair<std::string_view, ScanCode>> KeyCodeTable() { return kKeys; }

std::optional<ScanCode> KeyCode(std::string_view name) {
  static const std::unordered_map<std::string_view, ScanCode> table(kKeys.begin(), kKeys.end());
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::vector<uint16_t> TextUnits(std::string_view text) {
  std::vector<uint16_t> units;
  if (text.empty() || !ValidUtf8(text) || RuneCount(text) > 64) return units;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    i += d.width;
    const char32_t r = d.rune;
    if (r == kReplacementChar || !IsPrint(r)) continue;
    if (r > 0xFFFF) {
      const char32_t v = r - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(r));
    }
  }
  return units;
}

InputHandler::InputHandler(Injector& inj, Clock& clock) : inj_(inj), clock_(clock) {}

void InputHandler::Handle(std::string_view text) {
  if (text.size() > protocol::kMaxInputText) return;
  got_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  if (closed_) return;
  const MonoTime now = clock_.Monotonic();
  if (!rate_.Allow(now, kInputRate)) {
    limited_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  protocol::InputMsg m;
  if (json::DecodeLenient(text, m)) return;

  const std::string_view k = m.K;
  if (k == "mm") {
    inj_.MouseMove(static_cast<int>(protocol::Clamp(m.X, 0, 65535)),
                   static_cast<int>(protocol::Clamp(m.Y, 0, 65535)));
  } else if (k == "mb") {
    const int i = ButtonIndex(m.B);
    if (i < 0 || buttons_[i] == m.D) return;
    buttons_[i] = m.D;
    inj_.MouseButton(kButtonLetters[i], m.D);
  } else if (k == "mw") {
    const int dx = static_cast<int>(protocol::Clamp(m.DX, -1200, 1200));
    const int dy = static_cast<int>(protocol::Clamp(m.DY, -1200, 1200));
    if (dx == 0 && dy == 0) return;
    inj_.Wheel(dx, dy);
  } else if (k == "key") {
    const std::optional<ScanCode> sc = KeyCode(m.Code);
    if (!sc) return;
    if (m.D) {
      keys_.insert(*sc);  // a press of a held key goes out again, as key repeat
    } else if (keys_.erase(*sc) == 0) {
      return;
    }
    inj_.Key(sc->code, sc->extended, m.D);
  } else if (k == "txt") {
    const std::vector<uint16_t> units = TextUnits(m.S);
    if (units.empty()) return;
    // The message is charged already; the units beyond the first are charged here, and a
    // refusal drops the text without counting it as limited.
    if (!rate_.AllowN(now, kInputRate, static_cast<int64_t>(units.size()) - 1)) return;
    inj_.Unicode(units);
  } else if (k == "rel") {
    ReleaseAllLocked();
  } else if (k == "sas") {
    auto* sas = dynamic_cast<SASInjector*>(&inj_);
    if (!sas) return;
    if (lastSAS_ && now - *lastSAS_ < kSASSpacing) return;
    lastSAS_ = now;
    ReleaseAllLocked();
    sas->SecureAttention();
  }
}

void InputHandler::ReleaseAll() {
  std::lock_guard lock(mu_);
  ReleaseAllLocked();
}

void InputHandler::Close() {
  std::lock_guard lock(mu_);
  ReleaseAllLocked();
  closed_ = true;
}

void InputHandler::ReleaseAllLocked() {
  for (const ScanCode& sc : keys_) inj_.Key(sc.code, sc.extended, false);
  keys_.clear();
  for (int i = 0; i < 3; ++i) {
    if (buttons_[i]) inj_.MouseButton(kButtonLetters[i], false);
    buttons_[i] = false;
  }
}

}  // namespace orvanta::agent
