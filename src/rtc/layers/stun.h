#pragma once
// STUN messages (with the TURN and ICE attributes): building, reading, MESSAGE-INTEGRITY
// (HMAC-SHA1, short-term and long-term keys) and FINGERPRINT.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/layers/net_util.h"

namespace orvanta::rtc {

namespace stun {
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Methods.
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
inline constexpr uint16_t kChannelBind = 0x009;

// Attributes.
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData_ = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace stun

enum class StunClass : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

using TransactionId = std::array<uint8_t, 12>;

struct StunAttribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

struct StunErrorCode {
  int code = 0;
  std::string reason;
};

class StunMessage {
 public:
  StunMessage() = default;
  StunMessage(uint16_t method, StunClass cls, const TransactionId& tid) : method(method), cls(cls), tid(tid) {}

  uint16_t method = 0;
  StunClass cls = StunClass::Request;
  TransactionId tid{};
  // In wire order. MESSAGE-INTEGRITY and FINGERPRINT are added by Encode, not listed here
  // when building; a parsed message lists what came before MESSAGE-INTEGRITY.
  std::vector<StunAttribute> attributes;

  void AddBytes(uint16_t type, std::span<const uint8_t> value);
  void AddString(uint16_t type, std::string_view value);
  void AddU32(uint16_t type, uint32_t value);
  void AddU64(uint16_t type, uint64_t value);
  void AddEmpty(uint16_t type) { AddBytes(type, {}); }
  void AddXorAddress(uint16_t type, const Endpoint4& ep);
  void AddErrorCode(int code, std::string_view reason);
  void AddUnknownAttributes(std::span<const uint16_t> types);

  const StunAttribute* Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type) != nullptr; }
  std::optional<std::string> GetString(uint16_t type) const;
  std::optional<uint32_t> GetU32(uint16_t type) const;
  std::optional<uint64_t> GetU64(uint16_t type) const;
  // IPv4 only: nullopt for an absent, malformed or IPv6 address.
  std::optional<Endpoint4> GetXorAddress(uint16_t type) const;
  std::optional<Endpoint4> GetMappedAddress() const;  // plain MAPPED-ADDRESS
  std::optional<StunErrorCode> GetErrorCode() const;

  // Comprehension-required attribute types (below 0x8000) that this code does not know.
  std::vector<uint16_t> UnknownRequired() const;

  // The wire form. With a key, MESSAGE-INTEGRITY (HMAC-SHA1) is appended; with
  // fingerprint, FINGERPRINT last.
  std::vector<uint8_t> Encode(std::span<const uint8_t> integrity_key = {}, bool fingerprint = false) const;

  // For parsed messages: whether MESSAGE-INTEGRITY is present and matches key.
  bool HasIntegrity() const { return integrity_pos_ != 0; }
  bool CheckIntegrity(std::span<const uint8_t> key) const;
  bool HasFingerprint() const { return has_fingerprint_; }

  // Reads one datagram. Refuses (with an error) anything that is not a well-formed STUN
  // message: wrong header, cookie or length, attributes running past the end, a wrong or
  // misplaced FINGERPRINT. Attributes after MESSAGE-INTEGRITY are ignored.
  static Result<StunMessage> Parse(std::span<const uint8_t> data);

 private:
  std::vector<uint8_t> raw_;  // the parsed datagram, for the integrity check
  size_t integrity_pos_ = 0;  // offset of the MESSAGE-INTEGRITY attribute header, 0 when absent
  bool has_fingerprint_ = false;
};

// A fresh random transaction id.
TransactionId NewTransactionId();

// A quick look at the first bytes: could this datagram be STUN (RFC 7983 range 0..3 and
// the magic cookie)?
bool LooksLikeStun(std::span<const uint8_t> data);

// The long-term credential key: MD5(username ":" realm ":" password).
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace orvanta::rtc
