/*
 * Encodes and decodes STUN messages: a header with the type, body length, magic cookie and
 * transaction id, followed by type-length-value attributes padded to four bytes. The Add methods
 * append raw attribute values, and the Get methods decode the first match that Find returns.
 * Encode can append MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32), patching the header
 * length before each so that it counts the attribute being computed. Parse mirrors those checks
 * and keeps the raw bytes when integrity is present. CheckIntegrity can then recompute the HMAC
 * later with a key the caller supplies.
 */
#include "rtc/layers/stun.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace orvanta::rtc {

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
void Set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Interleaves the 12-bit method with the two class bits, which go to bits 4 and 8. Method bits 0-3
// stay put, bits 4-6 move up one and bits 7-11 move up two; method 1 with class value 1 gives
// 0x0011.
uint16_t MessageType(uint16_t method, StunClass cls) {
  auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

// The array size matches SHA-1's 20-byte digest.
std::array<uint8_t, 20> HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

// zlib's CRC-32, started from its initial value.
uint32_t Crc32(std::span<const uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

// These are the comprehension-required types (below 0x8000) that this code recognises.
// UnknownRequired reports every other type in that range.
bool KnownRequired(uint16_t type) {
  switch (type) {
    case stun::kMappedAddress:
    case stun::kUsername:
    case stun::kMessageIntegrity:
    case stun::kErrorCode:
    case stun::kUnknownAttributes:
    case stun::kChannelNumber:
    case stun::kLifetime:
    case stun::kXorPeerAddress:
    case stun::kData_:
    case stun::kRealm:
    case stun::kNonce:
    case stun::kXorRelayedAddress:
    case stun::kEvenPort:
    case stun::kRequestedTransport:
    case stun::kDontFragment:
    case stun::kXorMappedAddress:
    case stun::kReservationToken:
    case stun::kPriority:
    case stun::kUseCandidate:
      return true;
    default:
      return false;
  }
}

}  // namespace

void StunMessage::AddBytes(uint16_t type, std::span<const uint8_t> value) {
  attributes.push_back({type, std::vector<uint8_t>(value.begin(), value.end())});
}

void StunMessage::AddString(uint16_t type, std::string_view value) { AddBytes(type, AsBytes(value)); }

void StunMessage::AddU32(uint16_t type, uint32_t value) {
  std::vector<uint8_t> v;
  Put32(v, value);
  attributes.push_back({type, std::move(v)});
}

void StunMessage::AddU64(uint16_t type, uint64_t value) {
  std::vector<uint8_t> v;
  Put32(v, static_cast<uint32_t>(value >> 32));
  Put32(v, static_cast<uint32_t>(value));
  attributes.push_back({type, std::move(v)});
}

// A zero byte and family 0x01 (IPv4) come first. The port is XORed with the cookie's top 16 bits
// and the address with the whole cookie, which GetXorAddress undoes.
void StunMessage::AddXorAddress(uint16_t type, const Endpoint4& ep) {
  std::vector<uint8_t> v{0, 0x01};
  Put16(v, static_cast<uint16_t>(ep.port ^ (stun::kMagicCookie >> 16)));
  Put32(v, ep.ip ^ stun::kMagicCookie);
  attributes.push_back({type, std::move(v)});
}

void StunMessage::AddErrorCode(int code, std::string_view reason) {
  // The hundreds digit goes in the low three bits and the remainder in the next byte: 438 gives
  // bytes 0, 0, 4, 38, followed by the reason text.
  std::vector<uint8_t> v{0, 0, static_cast<uint8_t>((code / 100) & 0x07), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  attributes.push_back({stun::kErrorCode, std::move(v)});
}

void StunMessage::AddUnknownAttributes(std::span<const uint16_t> types) {
  std::vector<uint8_t> v;
  for (uint16_t t : types) Put16(v, t);
  attributes.push_back({stun::kUnknownAttributes, std::move(v)});
}

// Returns the first attribute of the type, so later duplicates are invisible to every Get method.
const StunAttribute* StunMessage::Find(uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::string> StunMessage::GetString(uint16_t type) const {
  const StunAttribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  // Any bytes become the string, and an empty value gives an empty string rather than nullopt.
  return std::string(a->value.begin(), a->value.end());
}

std::optional<uint32_t> StunMessage::GetU32(uint16_t type) const {
  const StunAttribute* a = Find(type);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return Get32(a->value.data());
}

std::optional<uint64_t> StunMessage::GetU64(uint16_t type) const {
  const StunAttribute* a = Find(type);
  if (a == nullptr || a->value.size() != 8) return std::nullopt;
  return (uint64_t{Get32(a->value.data())} << 32) | Get32(a->value.data() + 4);
}

std::optional<Endpoint4> StunMessage::GetXorAddress(uint16_t type) const {
  const StunAttribute* a = Find(type);
  // Only an 8-byte value with family 0x01 is accepted; any other length or family yields nullopt.
  if (a == nullptr || a->value.size() != 8 || a->value[1] != 0x01) return std::nullopt;
  Endpoint4 ep;
  ep.port = static_cast<uint16_t>(Get16(a->value.data() + 2) ^ (stun::kMagicCookie >> 16));
  ep.ip = Get32(a->value.data() + 4) ^ stun::kMagicCookie;
  return ep;
}

std::optional<Endpoint4> StunMessage::GetMappedAddress() const {
  const StunAttribute* a = Find(stun::kMappedAddress);
  if (a == nullptr || a->value.size() != 8 || a->value[1] != 0x01) return std::nullopt;
  // Same layout as the XOR form, but the port and address are stored in the clear.
  return Endpoint4{Get32(a->value.data() + 4), Get16(a->value.data() + 2)};
}

std::optional<StunErrorCode> StunMessage::GetErrorCode() const {
  const StunAttribute* a = Find(stun::kErrorCode);
  if (a == nullptr || a->value.size() < 4) return std::nullopt;
  int cls = a->value[2] & 0x07;
  int number = a->value[3];
  // Only classes 3 to 6 with a number up to 99 are accepted, so codes run from 300 to 699.
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return StunErrorCode{cls * 100 + number, std::string(a->value.begin() + 4, a->value.end())};
}

// Lists each unrecognised comprehension-required type once, in order of first appearance, in a
// form that AddUnknownAttributes accepts.
std::vector<uint16_t> StunMessage::UnknownRequired() const {
  std::vector<uint16_t> out;
  for (const auto& a : attributes) {
    if (a.type < 0x8000 && !KnownRequired(a.type) &&
        std::find(out.begin(), out.end(), a.type) == out.end()) {
      out.push_back(a.type);
    }
  }
  return out;
}

std::vector<uint8_t> StunMessage::Encode(std::span<const uint8_t> integrity_key, bool fingerprint) const {
  std::vector<uint8_t> out;
  out.reserve(64);
  Put16(out, MessageType(method, cls));
  // A placeholder length, patched once the attributes and trailers are in place.
  Put16(out, 0);
  Put32(out, stun::kMagicCookie);
  out.insert(out.end(), tid.begin(), tid.end());
  for (const auto& a : attributes) {
    Put16(out, a.type);
    Put16(out, static_cast<uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  if (!integrity_key.empty()) {
    // The HMAC input is everything so far, with a length that already counts the 24-byte integrity
    // attribute but not its bytes. CheckIntegrity rebuilds exactly this input.
    Set16(out.data() + 2, static_cast<uint16_t>(out.size() + 24 - stun::kHeaderSize));
    auto mac = HmacSha1(integrity_key, out);
    Put16(out, stun::kMessageIntegrity);
    Put16(out, 20);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    // The CRC is likewise taken with a length that counts the 8-byte FINGERPRINT attribute still
    // to come.
    Set16(out.data() + 2, static_cast<uint16_t>(out.size() + 8 - stun::kHeaderSize));
    // Parse applies the same XOR with kFingerprintXor when it checks the value.
    uint32_t crc = Crc32(out) ^ kFingerprintXor;
    Put16(out, stun::kFingerprint);
    Put16(out, 4);
    Put32(out, crc);
  }
  // The final length excludes the header; with neither trailer, this is the only length written.
  Set16(out.data() + 2, static_cast<uint16_t>(out.size() - stun::kHeaderSize));
  return out;
}

bool StunMessage::CheckIntegrity(std::span<const uint8_t> key) const {
  // Zero means Parse saw no MESSAGE-INTEGRITY, since an attribute can never start at position
  // zero.
  if (integrity_pos_ == 0 || raw_.size() < integrity_pos_ + 24) return false;
  std::vector<uint8_t> copy(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(integrity_pos_));
  // Restores the length the sender used for the HMAC, so that a FINGERPRINT after it does not
  // change the input.
  Set16(copy.data() + 2, static_cast<uint16_t>(integrity_pos_ + 24 - stun::kHeaderSize));
  auto mac = HmacSha1(key, copy);
  // CRYPTO_memcmp compares in constant time against the 20 bytes after the attribute's type and
  // length.
  return CRYPTO_memcmp(mac.data(), raw_.data() + integrity_pos_ + 4, mac.size()) == 0;
}

TransactionId NewTransactionId() {
  TransactionId tid{};
  // The transaction id comes from OpenSSL's random generator.
  RAND_bytes(tid.data(), static_cast<int>(tid.size()));
  return tid;
}

bool LooksLikeStun(std::span<const uint8_t> data) {
  // The top two bits of the first byte must be zero, so a version-2 RTP or RTCP packet, whose
  // first byte has the top bit set, is refused. The cookie must also sit at offset 4.
  return data.size() >= stun::kHeaderSize && (data[0] & 0xC0) == 0 && Get32(data.data() + 4) == stun::kMagicCookie;
}

Result<StunMessage> StunMessage::Parse(std::span<const uint8_t> data) {
  if (!LooksLikeStun(data)) return Fail("geen STUN-bericht");
  size_t length = Get16(data.data() + 2);
  // The length must be a multiple of four and match the datagram exactly, so trailing bytes are
  // refused.
  if (length % 4 != 0 || length + stun::kHeaderSize != data.size()) return Fail("STUN-bericht: verkeerde lengte");
  uint16_t type = Get16(data.data());
  StunMessage msg;
  // The inverse of MessageType: it gathers the method bits back from positions 0-3, 5-7 and 9-13.
  msg.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  msg.cls = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(msg.tid.data(), data.data() + 8, msg.tid.size());
  size_t pos = stun::kHeaderSize;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return Fail("STUN-bericht: afgebroken attribuut");
    uint16_t atype = Get16(data.data() + pos);
    size_t alen = Get16(data.data() + pos + 2);
    // Rounds the length up to four: 5 becomes 8, while 4 stays 4.
    size_t padded = (alen + 3) & ~size_t{3};
    // The check is written as a subtraction, which the previous check keeps from underflowing.
    if (data.size() - pos - 4 < padded) return Fail("STUN-bericht: attribuut te lang");
    const uint8_t* value = data.data() + pos + 4;
    // Nothing may follow FINGERPRINT, and this is checked before the type, so any attribute there
    // fails.
    if (msg.has_fingerprint_) return Fail("STUN-bericht: attribuut na FINGERPRINT");
    if (atype == stun::kFingerprint) {
      if (alen != 4) return Fail("STUN-bericht: ongeldige FINGERPRINT");
      // The CRC covers every byte before this attribute, with the length field as received, which
      // already counts FINGERPRINT just as Encode wrote it.
      uint32_t want = Crc32(data.first(pos)) ^ kFingerprintXor;
      // FINGERPRINT must also end the datagram.
      if (Get32(value) != want || pos + 8 != data.size()) return Fail("STUN-bericht: FINGERPRINT klopt niet");
      msg.has_fingerprint_ = true;
    } else if (msg.integrity_pos_ != 0) {
      // Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are not covered by it
      // and are ignored.
    } else if (atype == stun::kMessageIntegrity) {
      if (alen != 20) return Fail("STUN-bericht: ongeldige MESSAGE-INTEGRITY");
      // Records where the attribute starts, not its value; CheckIntegrity reads the MAC four bytes
      // further on.
      msg.integrity_pos_ = pos;
    } else {
      // Values are stored unpadded. MESSAGE-INTEGRITY and FINGERPRINT never enter this list, and
      // neither do attributes after MESSAGE-INTEGRITY.
      msg.attributes.push_back({atype, std::vector<uint8_t>(value, value + alen)});
    }
    pos += 4 + padded;
  }
  // The raw bytes are kept only when there is an HMAC for CheckIntegrity to verify.
  if (msg.integrity_pos_ != 0) msg.raw_.assign(data.begin(), data.end());
  return msg;
}

// The long-term credential key is the 16-byte MD5 of username:realm:password.
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> key(16);
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_md5(), nullptr);
  // Wipes the joined text, which contains the password, once it has been hashed.
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

}  // namespace orvanta::rtc
