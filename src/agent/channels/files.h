#pragma once
// The "file" data channel: folder listings in pages, downloads and uploads in pieces of
// at most 16,384 bytes, files of at most 2 GiB, one download and one upload at a time.
//
// Listings and downloads run in request order on one worker of the session (queue of
// 4); uploads are written on the thread that delivers the channel's messages. Every
// finished transfer is written to the output and passed to the window's notice.
//
// Lifetimes: the session (whoever owns the FileSession) keeps it for as long as the
// channel may deliver messages. The file system, the sender and the writer are shared
// with the session; the clock must outlive the FileSession. The worker ends when the
// done token fires or the FileSession is destroyed (the destructor waits for it and
// discards an open upload).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agent/capabilities.h"
#include "agent/channel.h"
#include "agent/channels/worker.h"
#include "agent/text_log.h"
#include "base/clock.h"
#include "base/signal.h"
#include "protocol/files.h"

namespace orvanta::agent {

inline constexpr size_t kMaxFileRequest = 8192;
inline constexpr size_t kMaxFileAnswer = 65536;
inline constexpr size_t kFilePage = 100;
inline constexpr int64_t kFileListRate = 10;  // per one-second window
inline constexpr int64_t kMaxTransfer = int64_t{1} << 31;
inline constexpr size_t kFilePiece = 16384;
inline constexpr uint64_t kFileDrainMark = 1 << 20;
inline constexpr Duration kFileDrainPoll = std::chrono::milliseconds(20);
inline constexpr Duration kFileDrainLimit = std::chrono::seconds(30);

// A byte count for people, in decimal units with a decimal comma: "999 bytes",
// "1,5 kB", "2,1 GB".
std::string FormatBytes(int64_t n);

class FileSession {
 public:
  using Note = std::function<void(std::string_view)>;

  // note may be empty (the window offers no notices); out may be null.
  FileSession(std::shared_ptr<FileSystem> fs, std::shared_ptr<ChannelSender> tx, std::shared_ptr<Writer> out,
              Note note, std::stop_token done, Clock& clock = SystemClock());
  ~FileSession();
  FileSession(const FileSession&) = delete;
  FileSession& operator=(const FileSession&) = delete;

  // Starts the worker on the first call; later calls do nothing. Call it when the
  // channel opens and before each message.
  void Start();
  // One message of the channel, on the channel's message thread, one at a time.
  void HandleText(std::string_view data);
  void HandleBinary(std::span<const uint8_t> data);

 private:
  struct Job {
    bool get = false;
    int64_t id = 0;
    std::string path;
  };

  void run(std::stop_token stop);
  void list(int64_t id, const std::string& path);
  void sendDir(int64_t id, const FileListing& listing);
  void get(int64_t id, const std::string& path);
  bool canceled(int64_t id);
  void releaseGet(int64_t id);
  void cancel(int64_t id);
  void beginPut(const protocol::FileMsg& m);
  void endPut(int64_t id);
  // Takes the open upload out and discards its file.
  void abortPut();
  void abortWriter(const std::shared_ptr<FileWriter>& w);
  bool waitDrain();
  Error send(const protocol::FileMsg& m);
  void fail(int64_t id, std::string_view code);
  void logNote(std::string_view what, std::string_view name, int64_t size);

  const std::shared_ptr<FileSystem> fs_;
  const std::shared_ptr<ChannelSender> tx_;
  const std::shared_ptr<Writer> out_;
  const Note note_;
  Clock& clock_;

  std::mutex mu_;  // guards the fields below up to jobs_
  BucketLimiter lsRate_;
  int64_t getID_ = 0;
  bool getCan_ = false;
  std::shared_ptr<FileWriter> put_;
  int64_t putID_ = 0;
  int64_t putLen_ = 0;
  int64_t putGot_ = 0;

  // Writes, commits and aborts of an upload never overlap.
  std::mutex writerMu_;
  BoundedQueue<Job> jobs_{4};
  ChannelWorker worker_;  // stops with the done token or the destructor
};

}  // namespace orvanta::agent
