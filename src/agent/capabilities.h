#pragma once
// What the session asks of the machine beyond the run's Platform: the screen (Capturer,
// Encoder), the input sink, and the optional capabilities. The session finds a capability
// by asking the platform (or the UI) object whether it implements the interface
// (dynamic_cast); a missing capability switches its feature off.
//
// Lifetimes: the platform object outlives every run and session. Objects handed out by a
// capability (a capturer, an encoder, a clipboard, a file system...) are owned by whoever
// asked for them unless the method says otherwise; the platform outlives them all.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "protocol/control.h"
#include "protocol/files.h"
#include "protocol/inventory.h"

namespace orvanta::agent {

// ---- Screen -------------------------------------------------------------------------

// One I420 picture. The planes belong to the capturer and stay valid until its next
// Next or Close.
struct Frame {
  int W = 0;
  int H = 0;
  const uint8_t* Y = nullptr;
  const uint8_t* U = nullptr;
  const uint8_t* V = nullptr;
  int StrideY = 0;
  int StrideU = 0;  // also the stride of V
};

// A picture whose planes lie one after the other in one buffer (w * h * 3 / 2 bytes),
// rows without padding: the layout the encoder takes.
inline Frame ContiguousI420(const uint8_t* data, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h;
  return Frame{w, h, data, data + luma, data + luma + luma / 4, w, w / 2};
}

struct CaptureResult {
  Frame frame;
  bool changed = false;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  // The next picture, waiting at most timeout for a change. The frame is returned also
  // when nothing changed (changed = false).
  virtual Result<CaptureResult> Next(Duration timeout) = 0;
  // Closes once; further calls do nothing.
  virtual void Close() = 0;
};

struct EncodedFrame {
  Bytes data;  // empty when the encoder produced nothing for this picture
  bool key = false;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<EncodedFrame> Encode(const Frame& frame, bool force_key) = 0;
  virtual void SetRate(int fps, int kbps) = 0;
  virtual void Close() = 0;
};

// ---- Input --------------------------------------------------------------------------

// The platform's input sink. Coordinates are 0..65535 over the mapped monitor.
class Injector {
 public:
  virtual ~Injector() = default;
  // Maps input to monitor i of the table, or protocol::kAllMonitors for all of them.
  virtual void SetMonitor(int64_t i) = 0;
  virtual void MouseMove(int x, int y) = 0;
  // b is 'l', 'r' or 'm'.
  virtual void MouseButton(char b, bool down) = 0;
  virtual void Wheel(int dx, int dy) = 0;
  virtual void Key(uint16_t code, bool extended, bool down) = 0;
  virtual void Unicode(std::span<const uint16_t> units) = 0;
};

// Optional on an Injector; no platform of this system offers it.
class SASInjector {
 public:
  virtual ~SASInjector() = default;
  virtual void SecureAttention() = 0;
};

struct InputStats {
  uint64_t Sent = 0;
  uint64_t Failed = 0;
  uint32_t LastErr = 0;
  int MonW = 0;
  int MonH = 0;
};

// ---- The platform's screen and input ---------------------------------------------------

// Implemented by every platform that can serve a session (beside agent::Platform).
class ScreenPlatform {
 public:
  virtual ~ScreenPlatform() = default;
  // The monitor table, refreshed.
  virtual std::vector<protocol::Monitor> Monitors() = 0;
  virtual Result<std::unique_ptr<Capturer>> NewCapturer(int64_t monitor) = 0;
  virtual Result<std::unique_ptr<Encoder>> NewEncoder(int w, int h, int fps, int kbps) = 0;
  // The platform's one injector; it lives as long as the platform.
  virtual Injector& GetInjector() = 0;
};

// Optional: a source of ready-made VP8 samples in place of capture and encoding; no
// platform of this system offers it.
class EncodedSource {
 public:
  virtual ~EncodedSource() = default;
  virtual void StartVideo(int64_t monitor, int fps, int kbps) = 0;
  virtual void SetVideo(int64_t monitor, int fps, int kbps) = 0;
  virtual void StopVideo() = 0;
  virtual void KeyFrame() = 0;
  struct Sample {
    Bytes data;
    Duration duration{0};
  };
  // Waits at most timeout; nullopt when no sample came.
  virtual std::optional<Sample> NextSample(Duration timeout) = 0;
};

class AllMonitors {
 public:
  virtual ~AllMonitors() = default;
  virtual bool CanCaptureAll() = 0;
};

class InputStatter {
 public:
  virtual ~InputStatter() = default;
  virtual InputStats GetInputStats() = 0;
};

// ---- Blocking and privacy --------------------------------------------------------------

class InputBlocker {
 public:
  virtual ~InputBlocker() = default;
  // Fired when the local user released Esc while input was blocked; the same signal
  // every time.
  virtual OneSlot<bool>& BlockEscapes() = 0;
  virtual Error BlockInput(bool on) = 0;
  virtual bool CanBlock() = 0;
};

class PrivacyScreen {
 public:
  virtual ~PrivacyScreen() = default;
  virtual bool CanPrivacy() = 0;
  virtual Error SetPrivacyScreen(bool on) = 0;
};

// ---- Restart ---------------------------------------------------------------------------

class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual Error Restart(std::string_view mode) = 0;
  virtual std::vector<std::string> RestartModes() = 0;
};

// ---- Clipboard -------------------------------------------------------------------------

// A decoded picture: 8-bit R, G, B, A per pixel, rows without padding.
struct Picture {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> pix;  // W*H*4 bytes, non-premultiplied RGBA
};

struct ClipData {
  std::string mime;  // "text/plain" or "image/png"
  Bytes data;        // UTF-8 text or PNG bytes
  std::shared_ptr<const Picture> picture;  // the decoded picture of an image, when known
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The current content; nullopt when it holds nothing the agent can send.
  virtual Result<std::optional<ClipData>> Read() = 0;
  virtual uint32_t Seq() = 0;
  // Writes the content; returns the sequence number that the write caused.
  virtual Result<uint32_t> Write(const ClipData& d) = 0;
};

// Optional on a Clipboard: whether content may cross at the moment; no clipboard of this
// system offers it.
class ClipGate {
 public:
  virtual ~ClipGate() = default;
  virtual bool ClipAllowed() = 0;
};

class ClipboardPlatform {
 public:
  virtual ~ClipboardPlatform() = default;
  // nullptr when there is none; owned by the platform.
  virtual Clipboard* GetClipboard() = 0;
};

// ---- Chat and notices (capabilities of the UI object) ---------------------------------

class ChatUI {
 public:
  virtual ~ChatUI() = default;
  // The lines the local user typed (capacity 8); owned by the UI.
  virtual BoundedQueue<std::string>* ChatInput() = 0;
  virtual bool ChatReady() = 0;
  virtual void ChatShow(std::string_view text) = 0;
  virtual void ChatStart(std::string_view operator_label) = 0;
  virtual void ChatStop() = 0;
};

class FileNotifier {
 public:
  virtual ~FileNotifier() = default;
  virtual void FileNote(std::string_view text) = 0;
};

// ---- Drawing ---------------------------------------------------------------------------

class Drawer {
 public:
  virtual ~Drawer() = default;
  virtual void DrawClear() = 0;
  // coords: x1, y1, x2, y2, ... in 0..65535 over the mapped monitor; colour 0..3.
  virtual void DrawLine(std::span<const int> coords, int colour) = 0;
  virtual void DrawPoint(int x, int y, int colour) = 0;
};

class DrawProvider {
 public:
  virtual ~DrawProvider() = default;
  // nullptr when there is none; owned by the platform.
  virtual Drawer* GetDrawer() = 0;
};

// ---- Files -----------------------------------------------------------------------------

class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual Error Close() = 0;
  virtual std::string Name() = 0;
  // Bytes read; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual int64_t Size() = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual void Abort() = 0;
  virtual Error Commit() = 0;
  virtual std::string Name() = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

struct FileListing {
  std::string dir;
  std::string parent;
  std::vector<protocol::FileEntry> entries;
  bool cut = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<FileWriter>> Create(std::string_view dir, std::string_view name) = 0;
  virtual Result<FileListing> List(std::string_view path) = 0;
  virtual Result<std::unique_ptr<FileReader>> Open(std::string_view path) = 0;
  virtual std::vector<protocol::FileEntry> Roots() = 0;
};

class FilesPlatform {
 public:
  virtual ~FilesPlatform() = default;
  // nullptr when there is none.
  virtual std::shared_ptr<FileSystem> Files() = 0;
};

// ---- Terminal --------------------------------------------------------------------------

class Term {
 public:
  virtual ~Term() = default;
  virtual Error Close() = 0;
  // Bytes read; an error (the end included) once the output has ended.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Error Resize(int cols, int rows) = 0;
  virtual int Wait() = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

struct StartedTerm {
  std::unique_ptr<Term> term;
  std::string shell;
  std::string user;
};

class TermStarter {
 public:
  virtual ~TermStarter() = default;
  virtual Result<StartedTerm> StartTerm(int cols, int rows) = 0;
};

class TermProvider {
 public:
  virtual ~TermProvider() = default;
  // nullptr when there is none.
  virtual std::shared_ptr<TermStarter> Terminal() = 0;
};

// ---- Inventory -------------------------------------------------------------------------

class InventoryPlatform {
 public:
  virtual ~InventoryPlatform() = default;
  // Collects the inventory, stopping at limit or when stop fires. Returns the inventory
  // also when its validation failed, together with that error (second member).
  struct Collected {
    protocol::Inventory inventory;
    Error error;
  };
  virtual Result<Collected> Inventory(std::stop_token stop, Duration limit) = 0;
};

// Looks a capability up on a platform or UI object.
template <typename Cap, typename T>
Cap* CapabilityOf(T* object) {
  return dynamic_cast<Cap*>(object);
}

}  // namespace orvanta::agent
