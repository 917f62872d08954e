/*
 * Serves the file channel: JSON text requests for listings, downloads and uploads, plus binary
 * upload pieces. Listings and downloads are queued as jobs and run one at a time on a worker
 * thread, which waits for the sender's buffer to drain before each page or piece. Uploads run on
 * the delivery thread, writing each binary piece into the one open writer. mu_ guards the download
 * slot, the upload state and the listing rate, and writerMu_ serialises every writer call. A
 * failure is answered with an "err" message whose code comes from FileErrCode.
 */
#include "agent/channels/files.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "agent/channels/file_errors.h"
#include "json/json.h"

namespace orvanta::agent {

// Below 1000 the count is printed whole, e.g. "999 bytes". Otherwise it is divided by 1000 per
// unit, stopping at TB, and printed with one decimal and a decimal comma: 1500 gives "1,5 kB" and
// 2500000 gives "2,5 MB".
std::string FormatBytes(int64_t n) {
  char buf[64];
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(n));
    return buf;
  }
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1000;
  size_t unit = 0;
  while (v >= 1000 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  std::string text = buf;
  if (size_t dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
  return text;
}

namespace {

protocol::FileMsg reply(std::string_view kind, int64_t id) {
  protocol::FileMsg m;
  m.K = std::string(kind);
  m.ID = id;
  return m;
}

}  // namespace

// The worker is only created here; it runs after Start.
FileSession::FileSession(std::shared_ptr<FileSystem> fs, std::shared_ptr<ChannelSender> tx,
                         std::shared_ptr<Writer> out, Note note, std::stop_token done, Clock& clock)
    : fs_(std::move(fs)),
      tx_(std::move(tx)),
      out_(std::move(out)),
      note_(std::move(note)),
      clock_(clock),
      worker_(std::move(done)) {}

FileSession::~FileSession() {
  worker_.Stop();
  abortPut();  // when the worker never ran
}

void FileSession::Start() {
  worker_.Start([this](std::stop_token stop) { run(stop); });
}

void FileSession::run(std::stop_token stop) {
  // Jobs are popped until Pop yields none, and each runs to its end before the next, so only one
  // listing or download sends at a time.
  while (std::optional<Job> job = jobs_.Pop(stop)) {
    if (job->get) {
      get(job->id, job->path);
    } else {
      list(job->id, job->path);
    }
  }
  abortPut();
}

void FileSession::HandleText(std::string_view data) {
  // Oversized or undecodable messages, an invalid id, and unknown kinds all get no answer.
  if (data.size() > kMaxFileRequest) return;
  protocol::FileMsg m;
  if (json::DecodeStrict(data, m, protocol::FileMsg::kRequired)) return;
  if (!protocol::ValidFileID(m.ID)) return;
  if (m.K == "ls") {
    bool allowed;
    {
      std::lock_guard lock(mu_);
      // The rate is counted before the path check, and both a refused and a bad listing answer
      // "invalid".
      allowed = lsRate_.Allow(clock_.Monotonic(), kFileListRate);
    }
    // An absent or empty path asks for the roots.
    if (!allowed || (!m.Path.empty() && !protocol::ValidFilePathText(m.Path))) return fail(m.ID, "invalid");
    if (!jobs_.TryPush(Job{false, m.ID, std::move(m.Path)})) fail(m.ID, "busy");
  } else if (m.K == "get") {
    if (!protocol::ValidFilePathText(m.Path)) return fail(m.ID, "invalid");
    {
      std::lock_guard lock(mu_);
      // The single download slot is claimed here on the delivery thread, so a second get is
      // refused with "busy" before it is queued; a full queue gives the slot back.
      if (getID_ != 0) return fail(m.ID, "busy");
      getID_ = m.ID;
      getCan_ = false;
    }
    if (!jobs_.TryPush(Job{true, m.ID, std::move(m.Path)})) {
      releaseGet(m.ID);
      fail(m.ID, "busy");
    }
  } else if (m.K == "put") {
    beginPut(m);
  } else if (m.K == "end") {
    endPut(m.ID);
  } else if (m.K == "cancel") {
    cancel(m.ID);
  }
}

void FileSession::cancel(int64_t id) {
  std::shared_ptr<FileWriter> w;
  {
    std::lock_guard lock(mu_);
    // A download is only flagged here; the worker sees the flag at its next piece and answers
    // "canceled" itself. A matching upload is taken out under mu_ and aborted outside it.
    if (getID_ == id) getCan_ = true;
    if (put_ && putID_ == id) {
      w = std::move(put_);
      putID_ = 0;
    }
  }
  if (w) {
    abortWriter(w);
    fail(id, "canceled");
  }
}

// ---- Listings ---------------------------------------------------------------------------

void FileSession::list(int64_t id, const std::string& path) {
  FileListing listing;
  if (path.empty()) {
    listing.entries = fs_->Roots();
  } else {
    Result<FileListing> r = fs_->List(path);
    if (!r) return fail(id, FileErrCode(r.error()));
    listing = std::move(*r);
  }
  sendDir(id, listing);
}

void FileSession::sendDir(int64_t id, const FileListing& listing) {
  const std::vector<protocol::FileEntry>& all = listing.entries;
  protocol::FileMsg page = reply("dir", id);
  page.Path = listing.dir;
  page.Parent = listing.parent;
  page.Cut = listing.cut;
  // The page's frame with "more" set, and "entries":[ ] around the entries: an upper
  // bound of a page's length that needs each entry encoded only once.
  page.More = true;
  const size_t frame = json::Encode(page).value_or(std::string()).size() + std::string_view(",\"entries\":[]").size();
  size_t i = 0;
  do {
    // If the sender's buffer does not drain, the listing stops without any answer.
    if (!waitDrain()) return;
    size_t n = 0;
    size_t length = frame;
    while (n < kFilePage && i + n < all.size()) {
      // Every entry after the first adds one byte for its comma; a page ends at kFilePage entries
      // or when the next entry would pass kMaxFileAnswer. An empty listing still sends one page
      // with no entries and more false.
      const size_t entry = json::Encode(all[i + n]).value_or(std::string()).size() + (n > 0 ? 1 : 0);
      if (length + entry > kMaxFileAnswer) break;
      length += entry;
      ++n;
    }
    // Not even one entry fits: the listing ends here.
    if (n == 0 && i < all.size()) return;
    page.Entries.assign(all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(i + n));
    page.More = i + n < all.size();
    if (send(page)) return;
    i += n;
  } while (i < all.size());
}

// ---- Downloads --------------------------------------------------------------------------

bool FileSession::canceled(int64_t id) {
  std::lock_guard lock(mu_);
  // A download counts as canceled when flagged or when the slot no longer holds its id.
  return getCan_ || getID_ != id;
}

void FileSession::releaseGet(int64_t id) {
  std::lock_guard lock(mu_);
  if (getID_ == id) {
    getID_ = 0;
    getCan_ = false;
  }
}

void FileSession::get(int64_t id, const std::string& path) {
  Result<std::unique_ptr<FileReader>> opened = fs_->Open(path);
  if (!opened) {
    releaseGet(id);
    return fail(id, FileErrCode(opened.error()));
  }
  FileReader& r = **opened;
  const int64_t size = r.Size();
  const std::string name = r.Name();
  // The last answer: an error code, or the end of the download; none after a failed send.
  std::optional<std::string> code;
  bool ended = false;
  int64_t offset = 0;
  [&] {
    // A negative size answers "io" and a size above kMaxTransfer answers "too_big"; a zero-byte
    // file skips the loop and ends with size 0.
    if (size > kMaxTransfer || size < 0) return void(code = size < 0 ? "io" : "too_big");
    protocol::FileMsg meta = reply("meta", id);
    meta.Name = name;
    meta.Size = size;
    // After a failed send, code stays empty and ended false, so nothing more is sent.
    if (send(meta)) return;
    std::vector<uint8_t> buf(kFilePiece);
    while (offset < size) {
      if (canceled(id)) return void(code = "canceled");
      if (!waitDrain()) return void(code = "io");
      const size_t want = static_cast<size_t>(std::min<int64_t>(kFilePiece, size - offset));
      size_t got = 0;
      bool failed = false;
      // Read may return less than asked, so it is called until the piece is full. An error or zero
      // read still sends the bytes already read, then the offset check turns the shortfall into
      // "io".
      while (got < want) {
        Result<size_t> n = r.Read(std::span<uint8_t>(buf.data() + got, want - got));
        if (!n || *n == 0) {
          failed = true;
          break;
        }
        got += *n;
      }
      if (got > 0) {
        if (tx_->Send(std::span<const uint8_t>(buf.data(), got))) return;
        offset += static_cast<int64_t>(got);
      }
      if (failed) break;
    }
    if (offset != size) return void(code = "io");
    ended = true;
  }();
  // The slot is free before the last answer, so that the console may ask again at once.
  (void)r.Close();
  releaseGet(id);
  if (code) return fail(id, *code);
  if (!ended) return;
  protocol::FileMsg end = reply("end", id);
  end.Size = offset;
  if (send(end)) return;
  logNote("Bestand opgehaald", name, offset);
}

// ---- Uploads ----------------------------------------------------------------------------

void FileSession::beginPut(const protocol::FileMsg& m) {
  if (!protocol::ValidFilePathText(m.Path) || !protocol::ValidFileName(m.Name) || m.Size < 0) {
    return fail(m.ID, "invalid");
  }
  if (m.Size > kMaxTransfer) return fail(m.ID, "too_big");
  {
    std::lock_guard lock(mu_);
    // Checking for an open upload before Create avoids creating a file that would be aborted at
    // once.
    if (put_) return fail(m.ID, "busy");
  }
  Result<std::unique_ptr<FileWriter>> created = fs_->Create(m.Path, m.Name);
  if (!created) return fail(m.ID, FileErrCode(created.error()));
  std::shared_ptr<FileWriter> w = std::move(*created);
  bool taken;
  {
    std::lock_guard lock(mu_);
    // Create ran outside mu_, so the slot is checked again; if it was taken meanwhile, the new
    // file is aborted and this put answers "busy".
    taken = put_ != nullptr;
    if (!taken) {
      put_ = w;
      putID_ = m.ID;
      putLen_ = m.Size;
      putGot_ = 0;
    }
  }
  if (taken) {
    abortWriter(w);
    return fail(m.ID, "busy");
  }
  protocol::FileMsg ready = reply("ready", m.ID);
  {
    std::lock_guard lock(writerMu_);
    ready.Name = w->Name();
  }
  (void)send(ready);
}

void FileSession::HandleBinary(std::span<const uint8_t> data) {
  std::shared_ptr<FileWriter> w;
  int64_t id;
  bool bad = false;
  {
    std::lock_guard lock(mu_);
    if (!put_) return;
    id = putID_;
    // A piece that is empty, larger than kFilePiece, or past the announced size (e.g. 3 bytes when
    // 8 of 10 are in) aborts the upload with "invalid".
    if (data.empty() || data.size() > kFilePiece || putGot_ + static_cast<int64_t>(data.size()) > putLen_) {
      bad = true;
      w = std::move(put_);
      putID_ = 0;
    } else {
      putGot_ += static_cast<int64_t>(data.size());
      // The count rises before writing, and the held shared pointer keeps the writer alive if a
      // cancel or abortPut drops put_ meanwhile.
      w = put_;
    }
  }
  if (bad) {
    abortWriter(w);
    return fail(id, "invalid");
  }
  Error err;
  {
    std::lock_guard lock(writerMu_);
    Result<size_t> n = w->Write(data);
    if (!n) {
      err = n.error();
    } else if (*n != data.size()) {
      // A short write carries no sentinel, so FileErrCode turns it into "io".
      err = Error("onvolledig geschreven");
    }
  }
  if (!err) return;
  // The upload fails only when it is still the open one (the session's end or a cancel
  // may have taken it out meanwhile).
  {
    std::lock_guard lock(mu_);
    if (put_ != w) return;
    put_.reset();
    putID_ = 0;
  }
  abortWriter(w);
  fail(id, FileErrCode(err));
}

void FileSession::endPut(int64_t id) {
  std::shared_ptr<FileWriter> w;
  int64_t got, want;
  {
    std::lock_guard lock(mu_);
    if (!put_ || putID_ != id) return;
    w = std::move(put_);
    putID_ = 0;
    got = putGot_;
    want = putLen_;
  }
  // Fewer bytes than announced abort the upload with "invalid".
  if (got != want) {
    abortWriter(w);
    return fail(id, "invalid");
  }
  Error err;
  std::string name;
  {
    std::lock_guard lock(writerMu_);
    err = w->Commit();
    name = w->Name();
  }
  if (err) {
    abortWriter(w);
    return fail(id, FileErrCode(err));
  }
  protocol::FileMsg ok = reply("ok", id);
  ok.Name = name;
  ok.Size = got;
  if (send(ok)) return;
  logNote("Bestand ontvangen", name, got);
}

void FileSession::abortPut() {
  std::shared_ptr<FileWriter> w;
  {
    std::lock_guard lock(mu_);
    w = std::move(put_);
    putID_ = 0;
  }
  if (w) abortWriter(w);
}

void FileSession::abortWriter(const std::shared_ptr<FileWriter>& w) {
  std::lock_guard lock(writerMu_);
  w->Abort();
}

// ---- Sending ----------------------------------------------------------------------------

bool FileSession::waitDrain() {
  // Polls until the buffered amount is at most kFileDrainMark. It gives up after kFileDrainLimit,
  // or when the sleep on the worker's stop token fails; both callers run on the worker.
  const MonoTime deadline = clock_.Monotonic() + kFileDrainLimit;
  for (;;) {
    if (tx_->BufferedAmount() <= kFileDrainMark) return true;
    if (clock_.Monotonic() >= deadline) return false;
    if (!clock_.SleepFor(kFileDrainPoll, worker_.Token())) return false;
  }
}

// A falsy Error means the text went out; callers stop on any error. Texts longer than
// kMaxFileAnswer are not sent.
Error FileSession::send(const protocol::FileMsg& m) {
  Result<std::string> text = json::Encode(m);
  if (!text) return text.error();
  if (text->size() > kMaxFileAnswer) return Error("bericht te groot");
  return tx_->SendText(*text);
}

void FileSession::fail(int64_t id, std::string_view code) {
  protocol::FileMsg m = reply("err", id);
  m.Code = std::string(code);
  (void)send(m);
}

void FileSession::logNote(std::string_view what, std::string_view name, int64_t size) {
  // E.g. "Bestand ontvangen: a.txt (1,5 kB)" goes to out_ with a "[bestanden] " prefix and to
  // note_, each only when set.
  std::string text = std::string(what) + ": " + std::string(name) + " (" + FormatBytes(size) + ")";
  if (out_) out_->Write("[bestanden] " + text + "\n");
  if (note_) note_(text);
}

}  // namespace orvanta::agent
