#pragma once
// Signed-data labels: every document that is signed, whose signature is checked, or that
// is hashed to bind it to one purpose is processed as the label's ASCII bytes, one zero
// byte, then the document bytes.

#include <span>
#include <string_view>

#include "base/bytes.h"

namespace orvanta::protocol {

inline constexpr std::string_view kLabelSession = "orvanta/session/v1";
inline constexpr std::string_view kLabelApprove = "orvanta/approve/v1";
inline constexpr std::string_view kLabelBundle = "orvanta/bundle/v1";
inline constexpr std::string_view kLabelAnswer = "orvanta/answer/v1";
inline constexpr std::string_view kLabelHostHello = "orvanta/host-hello/v1";
inline constexpr std::string_view kLabelUpdate = "orvanta/update/v1";
inline constexpr std::string_view kLabelMachine = "orvanta/machine/v1";

// Document types carried in the member "type" of the signed documents.
inline constexpr std::string_view kTypeSession = "orvanta.session";
inline constexpr std::string_view kTypeApproval = "orvanta.approval";
inline constexpr std::string_view kTypeBundle = "orvanta.bundle";
inline constexpr std::string_view kTypeAnswer = "orvanta.answer";

// label, 0x00, data.
Bytes SignedMessage(std::string_view label, std::span<const std::uint8_t> data);
inline Bytes SignedMessage(std::string_view label, std::string_view data) {
  return SignedMessage(label, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace orvanta::protocol
