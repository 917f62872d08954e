/*
 * Backs the agent's file-system capability for tests with a private folder below the system's
 * temporary directory. The local method maps each console path beginning with '/' onto that folder
 * and refuses any '..' part, and every public operation goes through it. Create picks a free name
 * and returns a TempWriter, which writes a hidden temporary file in the same folder and renames it
 * onto the chosen name on Commit. TempReader streams an opened file up to the size recorded when
 * it was opened. Errors set by FailWrites and FailCommits are read under the mutex on each Write
 * and Commit, so a test can inject failures while a transfer runs.
 */
#include "testplat/files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "agent/channels/file_errors.h"

namespace orvanta::testplat {

namespace fs = std::filesystem;

// Maps std::errc values onto the agent's codes. Not-found gets kFileNotFound, and both
// permission_denied and operation_not_permitted get kFileDenied. Any other error carries only the
// text, which is what followed by the system message.
Error FileSystemError(const std::error_code& ec, std::string_view what) {
  std::string text = std::string(what) + ": " + ec.message();
  if (ec == std::errc::no_such_file_or_directory) return Error(text, agent::kFileNotFound);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return Error(text, agent::kFileDenied);
  }
  return Error(text);
}

namespace {

// Delivers at most the size recorded at open, so bytes appended later are never read. Once done_
// reaches size_, each Read returns 0 without touching the stream.
class TempReader final : public agent::FileReader {
 public:
  TempReader(std::ifstream in, std::string name, int64_t size) : in_(std::move(in)), name_(std::move(name)), size_(size) {}
  Error Close() override {
    in_.close();
    return {};
  }
  std::string Name() override { return name_; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const int64_t left = size_ - done_;
    if (left <= 0) return 0;
    // A short read sets eof and fail on the stream, but gcount still counts the bytes copied. So
    // only a zero-byte read with badbit set is an error, and a zero count without badbit comes
    // back as 0.
    in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(std::min<int64_t>(left, buf.size())));
    const auto n = static_cast<size_t>(in_.gcount());
    if (n == 0 && in_.bad()) return Fail("lezen mislukt");
    done_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t Size() override { return size_; }

 private:
  std::ifstream in_;
  std::string name_;
  int64_t size_;
  int64_t done_ = 0;
};

}  // namespace

// Keeps a reference to its TempFiles, which must outlive the writer. The temporary file is opened
// at construction; if that fails, the first Write sees the bad stream and fails.
class TempWriter final : public agent::FileWriter {
 public:
  TempWriter(TempFiles& owner, fs::path temp, fs::path final) : owner_(owner), temp_(std::move(temp)), final_(std::move(final)) {
    out_.open(temp_, std::ios::binary);
  }
  // Discards the partial file; an error from the removal is ignored.
  void Abort() override {
    out_.close();
    std::error_code ec;
    fs::remove(temp_, ec);
  }
  Error Commit() override {
    out_.close();
    // An injected commit error returns before the rename, so the temporary file stays and Names
    // still lists it.
    if (Error err = owner_.commitError()) return err;
    // Create checked the name only when it ran. A file that has appeared since makes the commit
    // fail instead of being replaced by the rename.
    if (fs::exists(final_)) return agent::ErrNoFreeName();
    std::error_code ec;
    fs::rename(temp_, final_, ec);
    return ec ? FileSystemError(ec, "hernoemen") : Error();
  }
  std::string Name() override { return final_.filename().string(); }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (Error err = owner_.writeError()) return Fail(err);
    out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out_) return Fail("schrijven mislukt");
    return data.size();
  }

 private:
  TempFiles& owner_;
  fs::path temp_, final_;
  std::ofstream out_;
};

// The random number and a process-wide counter together keep the folder names of separate
// instances apart. create_directories without an error code throws if the folder can't be made.
TempFiles::TempFiles() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  root_ = fs::temp_directory_path() /
          ("ov-files-" + std::to_string(rd()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::create_directories(root_);
}

// Removes the whole tree with everything tests wrote into it; errors are ignored.
TempFiles::~TempFiles() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Walks the path one '/'-separated part at a time, skipping empty and '.' parts and failing on any
// '..', so the result stays below root_. For example, '/a//./b' becomes root_/a/b, and '/' alone
// stays root_ itself.
Result<fs::path> TempFiles::local(std::string_view path) {
  if (path.empty() || path.front() != '/') return Fail(agent::ErrBadPath());
  fs::path p = root_;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") return Fail(agent::ErrBadPath());
    if (!part.empty() && part != ".") p /= std::string(part);
    i = j + 1;
  }
  return p;
}

// Turns a path below root back into console form: for root itself relative gives '.', shown as
// '/', and root/a/b becomes '/a/b' with forward slashes.
static std::string consolePath(const fs::path& root, const fs::path& p) {
  std::string rel = fs::relative(p, root).generic_string();
  return rel == "." ? "/" : "/" + rel;
}

// Test helper that makes missing parent folders and overwrites any existing file.
void TempFiles::Put(std::string_view path, std::string_view content) {
  fs::path p = *local(path);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::string> TempFiles::Get(std::string_view path) {
  Result<fs::path> p = local(path);
  if (!p) return std::nullopt;
  std::ifstream in(*p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists hidden '.upload-N.deel' files too, so a test can check what an upload left behind. The
// error-code form of the iterator turns a missing folder into an empty list.
std::vector<std::string> TempFiles::Names(std::string_view dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(*local(dir), ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Stays in effect until replaced. Passing an empty Error stops the injection, because Write and
// Commit test the stored value for truth.
void TempFiles::FailWrites(Error err) {
  std::lock_guard lock(mu_);
  failWrites_ = std::move(err);
}
void TempFiles::FailCommits(Error err) {
  std::lock_guard lock(mu_);
  failCommits_ = std::move(err);
}
Error TempFiles::writeError() {
  std::lock_guard lock(mu_);
  return failWrites_;
}
Error TempFiles::commitError() {
  std::lock_guard lock(mu_);
  return failCommits_;
}

// Tries the given name first, then 'stem (1).ext' up to 'stem (99).ext', splitting at the last
// dot. For example, if 'report.tar.gz' is taken, the next candidate is 'report.tar (1).gz', and a
// name without a dot gets no extension. A name is taken only when a writer commits, so two open
// writers may pick the same candidate, and then the second commit fails.
Result<std::unique_ptr<agent::FileWriter>> TempFiles::Create(std::string_view dir, std::string_view name) {
  Result<fs::path> d = local(dir);
  if (!d) return Fail(d.error());
  if (!protocol::ValidFileName(name)) return Fail(agent::ErrBadPath());
  std::error_code ec;
  // An error from the status call is returned as such; otherwise a path that is not a folder
  // counts as a bad path.
  if (!fs::is_directory(*d, ec)) return Fail(ec ? FileSystemError(ec, "map") : agent::ErrBadPath());
  const std::string n(name);
  const size_t dot = n.rfind('.');
  const std::string stem = dot == std::string::npos ? n : n.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : n.substr(dot);
  for (int i = 0; i < 100; ++i) {
    const std::string candidate = i == 0 ? n : stem + " (" + std::to_string(i) + ")" + ext;
    if (fs::exists(*d / candidate)) continue;
    static std::atomic<int> counter{0};
    // The temporary name starts with a dot and uses a counter shared by all instances, so
    // concurrent uploads into one folder get separate temporary files.
    fs::path temp = *d / (".upload-" + std::to_string(counter.fetch_add(1)) + ".deel");
    return std::make_unique<TempWriter>(*this, temp, *d / candidate);
  }
  return Fail(agent::ErrNoFreeName());
}

// Folders sort before files, and each group sorts by name. parent is empty only at the root, so
// the console can't climb above it.
Result<agent::FileListing> TempFiles::List(std::string_view path) {
  Result<fs::path> p = local(path);
  if (!p) return Fail(p.error());
  std::error_code ec;
  const fs::file_status st = fs::status(*p, ec);
  if (ec) return Fail(FileSystemError(ec, "map"));
  if (!fs::is_directory(st)) return Fail(agent::ErrBadPath());
  agent::FileListing l;
  l.dir = consolePath(root_, *p);
  l.parent = *p == root_ ? "" : consolePath(root_, p->parent_path());
  for (const fs::directory_entry& e : fs::directory_iterator(*p, ec)) {
    protocol::FileEntry fe;
    fe.N = e.path().filename().string();
    fe.D = e.is_directory();
    // Size is set only for non-folders. The modification time is converted from the file clock to
    // system time and given in whole seconds since the epoch.
    if (!fe.D) fe.S = static_cast<int64_t>(e.file_size());
    const auto mtime = std::chrono::file_clock::to_sys(e.last_write_time());
    fe.M = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
    l.entries.push_back(std::move(fe));
  }
  std::sort(l.entries.begin(), l.entries.end(), [](const protocol::FileEntry& a, const protocol::FileEntry& b) {
    return a.D != b.D ? a.D : a.N < b.N;
  });
  return l;
}

Result<std::unique_ptr<agent::FileReader>> TempFiles::Open(std::string_view path) {
  Result<fs::path> p = local(path);
  if (!p) return Fail(p.error());
  std::error_code ec;
  const fs::file_status st = fs::status(*p, ec);
  if (ec) return Fail(FileSystemError(ec, "bestand"));
  if (!fs::is_regular_file(st)) return Fail(agent::ErrNotRegular());
  const auto size = static_cast<int64_t>(fs::file_size(*p, ec));
  // Files above 2^31 bytes (2147483648) are refused before they are opened; a file of exactly that
  // size still passes.
  if (size > int64_t{1} << 31) return Fail(agent::ErrFileTooBig());
  std::ifstream in(*p, std::ios::binary);
  // A stream that won't open is reported as denied, whatever the cause.
  if (!in) return Fail(Error("openen mislukt", agent::kFileDenied));
  return std::make_unique<TempReader>(std::move(in), p->filename().string(), size);
}

std::vector<protocol::FileEntry> TempFiles::Roots() {
  // The only root; its path '/' is the one local maps onto root_ itself.
  static const protocol::FileEntry root{std::string("Testmap"), std::string(1, '/'), true, 0, 0};
  return {root};
}

}  // namespace orvanta::testplat
