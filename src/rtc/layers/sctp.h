#pragma once
// One SCTP association carried in DTLS records (usrsctp, AF_CONN, no threads of its own:
// its timers are driven from the owner's io_context). All methods and callbacks run on
// the owner's I/O thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace orvanta::rtc {

class SctpAssociation {
 public:
  // max_incoming: larger messages are dropped whole; the association goes on.
  SctpAssociation(boost::asio::io_context& io, uint16_t local_port, uint16_t remote_port, size_t max_incoming);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Set before Start.
  std::function<void(std::span<const uint8_t>)> send_packet;  // one SCTP packet for DTLS
  std::function<void()> on_connected;
  std::function<void(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data)> on_message;
  std::function<void(uint16_t stream)> on_incoming_reset;  // the peer closed its side of a stream
  std::function<void()> on_writable;                       // room in the send buffer again
  std::function<void()> on_closed;                         // the association is gone

  // usrsctp's one-time set-up for the process, done early so that no association waits
  // for it; the constructor does it when this was not called.
  static void Prepare();
  // Makes and binds the socket ahead of Start (send_packet set), so that Start, right
  // after the DTLS handshake, only sends INIT; Start does it itself when this was not
  // called.
  Error Open();
  // Opens the association (both sides may do so at the same time).
  Error Start();
  void HandlePacket(std::span<const uint8_t> packet);

  enum class SendResult { Ok, WouldBlock, Failed };
  struct SendOptions {
    bool ordered = true;
    std::optional<uint32_t> max_retransmits, max_packet_life_time;
  };
  SendResult Send(uint16_t stream, uint32_t ppid, const SendOptions& options, std::span<const uint8_t> data);
  // Resets our outgoing side of the stream; false when it has to be tried again later.
  bool ResetStream(uint16_t stream);
  // While paused, arriving messages stay with SCTP, whose receive window then closes.
  void PauseReading(bool paused);
  // Shuts the association down in order: what Send took is delivered first, then the
  // peer is told. on_closed follows when the peer has confirmed; Close aborts at any time.
  void ShutDown();
  // Aborts the association; no callback afterwards.
  void Close();

  bool connected() const;
  // The bytes of the messages Send has taken since the peer last had everything: at most
  // what the association still has to deliver.
  size_t unacknowledged_bytes() const;

  struct Impl;

 private:
  Error MakeSocket();

  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::rtc
