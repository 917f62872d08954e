// LocalFiles on Wine's drives and LocalTerm in Wine's pseudo console. Wine has no
// PowerShell: the shell tests put the stand-in shell (tests/e2e/shell_standin.cpp, which
// runs Wine's cmd.exe) where the terminal looks for powershell.exe, with SystemRoot
// pointed at a test folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/channels/file_errors.h"
#include "agent/channels/files.h"
#include "agent/channels/sender_testing.h"
#include "json/json.h"
#include "testplat/channels.h"
#include "winplat/local_files.h"
#include "winplat/local_term.h"
#include "winplat/local_term_win.h"
#include "winplat/log_testing.h"

namespace orvanta::winplat {
namespace {

namespace fs = std::filesystem;

// A fresh folder below the temporary folder, as a drive path.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("ov-local-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

TEST(LocalFilesWin, RootsAndListing) {
  auto files = NewLocalFiles();
  bool driveC = false;
  for (const auto& r : files->Roots()) {
    EXPECT_TRUE(r.D);
    if (r.N == "Station C:") driveC = r.P == "C:\\";
  }
  EXPECT_TRUE(driveC);

  TempDir dir;
  fs::create_directories(dir / "Zmap");
  put(dir / "cherry", "ccc");
  put(dir / "Banana", "bb");
  put(dir / "apple", "a");
  Result<agent::FileListing> l = files->List(dir.str() + "/./Zmap/..");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->dir, dir.str());
  EXPECT_EQ(l->parent, LocalParent(dir.str()));
  std::vector<std::string> names;
  for (const auto& e : l->entries) names.push_back(e.N + (e.D ? "/" : ":" + std::to_string(e.S)));
  EXPECT_EQ(names, (std::vector<std::string>{"Zmap/", "apple:1", "Banana:2", "cherry:3"}));
  EXPECT_GT(l->entries[1].M, 1600000000);

  Result<agent::FileListing> root = files->List("c:/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->dir, "c:\\");
  EXPECT_EQ(root->parent, "");

  const std::pair<std::string, const char*> errors[] = {
      {dir.str() + "\\missing", "not_found"},
      {dir.str() + "\\apple", "invalid"},
      {"\\\\server\\share", "invalid"},
      {dir.str() + "\\apple:stream", "invalid"},
      {"C:", "invalid"},
  };
  for (const auto& [path, code] : errors) {
    Result<agent::FileListing> r = files->List(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(agent::FileErrCode(r.error()), code) << path;
  }
  Result<std::unique_ptr<agent::FileReader>> folder = files->Open(dir.str());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(agent::kNotRegular));
  Result<std::unique_ptr<agent::FileReader>> device = files->Open(dir.str() + "\\NUL");
  ASSERT_FALSE(device);
  EXPECT_EQ(agent::FileErrCode(device.error()), "invalid");
}

TEST(LocalFilesWin, UploadNamesAndTemporaryFiles) {
  auto files = NewLocalFiles();
  TempDir dir;
  put(dir / "a.txt", "old");
  Result<std::unique_ptr<agent::FileWriter>> w = files->Create(dir.str(), "a.txt");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ((*w)->Name(), "a (1).txt");
  const std::string data = "new";
  ASSERT_TRUE((*w)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  // Until the commit the data sits under a hidden temporary name only.
  EXPECT_FALSE(fs::exists(dir / "a (1).txt"));
  EXPECT_EQ(dir.Names().size(), 2u);
  // Another program takes the chosen name meanwhile: the next free one is used, nothing
  // is replaced.
  put(dir / "a (1).txt", "theirs");
  ASSERT_FALSE((*w)->Commit());
  EXPECT_EQ((*w)->Name(), "a (2).txt");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a (1).txt", "a (2).txt", "a.txt"}));

  Result<std::unique_ptr<agent::FileWriter>> aborted = files->Create(dir.str(), "b.bin");
  ASSERT_TRUE(aborted);
  (*aborted)->Abort();
  EXPECT_EQ(dir.Names().size(), 3u);

  EXPECT_TRUE(files->Create(dir.str(), "CON.txt").error().Is(agent::kBadPath));
  EXPECT_TRUE(files->Create(dir.str() + "\\a.txt", "x").error().Is(agent::kBadPath));
  EXPECT_EQ(agent::FileErrCode(files->Create(dir.str() + "\\none", "x").error()), "not_found");
  const std::string longName = std::string(248, 'n') + ".txt";  // 252 bytes
  put(dir / longName, "");
  EXPECT_TRUE(files->Create(dir.str(), longName).error().Is(agent::kBadPath));
}

// Paths past the plain form's 259 characters: listed, downloaded and uploaded to.
TEST(LocalFilesWin, LongPaths) {
  auto files = NewLocalFiles();
  TempDir dir;
  std::string deep = dir.str();
  for (int i = 0; i < 6; ++i) {
    deep += "\\" + std::string(50, char('a' + i));
    ASSERT_TRUE(CreateDirectoryW(LongPath(deep).c_str(), nullptr)) << GetLastError();
  }
  ASSERT_GT(deep.size(), 300u);
  const std::string file = deep + "\\lang.txt";
  HANDLE h = CreateFileW(LongPath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "diep", 4, &n, nullptr));
  CloseHandle(h);

  Result<agent::FileListing> l = files->List(deep);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries[0].N, "lang.txt");
  EXPECT_EQ(l->entries[0].S, 4);
  Result<agent::FileListing> up = files->List(LocalParent(deep));
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_EQ(up->entries.size(), 1u);
  EXPECT_TRUE(up->entries[0].D);

  Result<std::unique_ptr<agent::FileReader>> r = files->Open(file);
  ASSERT_TRUE(r) << r.error().text();
  uint8_t buf[16];
  Result<size_t> got = (*r)->Read(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "diep");

  Result<std::unique_ptr<agent::FileWriter>> w = files->Create(deep, "lang.txt");
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->Write(std::span(reinterpret_cast<const uint8_t*>("nieuw"), 5)));
  ASSERT_FALSE((*w)->Commit());
  EXPECT_EQ((*w)->Name(), "lang (1).txt");
  EXPECT_NE(GetFileAttributesW(LongPath(deep + "\\lang (1).txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Through the file channel: a file of several MiB up in pieces and back again.
TEST(LocalFilesWin, ChannelRoundTrip) {
  TempDir dir;
  auto tx = std::make_shared<testplat::RecordingSender>();
  std::stop_source done;
  agent::FileSession session(NewLocalFiles(), tx, nullptr, nullptr, done.get_token());
  session.Start();
  std::string content(3 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  protocol::FileMsg put;
  put.K = "put";
  put.ID = 1;
  put.Path = dir.str();
  put.Name = "groot.bin";
  put.Size = static_cast<int64_t>(content.size());
  session.HandleText(json::Encode(put).value());
  for (size_t at = 0; at < content.size(); at += agent::kFilePiece) {
    const size_t n = std::min(agent::kFilePiece, content.size() - at);
    session.HandleBinary(std::span(reinterpret_cast<const uint8_t*>(content.data() + at), n));
  }
  session.HandleText(R"({"k":"end","id":1})");
  std::vector<std::string> texts = agent::testing::WaitTexts(*tx, 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], R"({"k":"ok","id":1,"name":"groot.bin","size":3145851})");

  protocol::FileMsg get;
  get.K = "get";
  get.ID = 2;
  get.Path = dir.str() + "/groot.bin";
  session.HandleText(json::Encode(get).value());
  texts = agent::testing::WaitTexts(*tx, 4);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[3], R"({"k":"end","id":2,"size":3145851})");
  EXPECT_TRUE(agent::testing::Binary(*tx) == content);
}

// Starts the terminal with the stand-in shell at the PowerShell path below root.
Result<agent::StartedTerm> startStandIn(const TempDir& root) {
  // Wine starts its desktop process on demand, from the first process that needs it; when
  // that is the pseudo console's host, the desktop process inherits the host's end of the
  // output pipe and keeps it open after the shell has ended. The agent always has its
  // window (so the desktop runs) before a shell starts; here the test makes sure of it.
  GetDesktopWindow();
  const fs::path shellDir = root / "System32\\WindowsPowerShell\\v1.0";
  fs::create_directories(shellDir);
  fs::copy_file(fs::path(OV_SHELL_STANDIN), shellDir / "powershell.exe");
  SetEnvironmentVariableW(L"SystemRoot", root.operator/("").wstring().c_str());
  Result<agent::StartedTerm> started = NewLocalTerm(nullptr)->StartTerm(80, 24);
  SetEnvironmentVariableW(L"SystemRoot", L"C:\\windows");
  return started;
}

// Everything the shell writes until its output ends. A test that stops early closes the
// shell, so that the reader ends.
class Reader {
 public:
  explicit Reader(agent::Term& t)
      : t_(t), thread_([&t, this] {
          uint8_t buf[4096];
          for (;;) {
            Result<size_t> n = t.Read(buf);
            if (!n) break;
            std::lock_guard lock(mu_);
            out_.append(reinterpret_cast<char*>(buf), *n);
          }
          ended_ = true;
        }) {}
  ~Reader() {
    if (!ended_) (void)t_.Close();
    thread_.join();
  }
  // Waits (generously) until the output holds text; true when it does.
  bool WaitFor(std::string_view text) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mu_);
        if (out_.find(text) != std::string::npos) return true;
      }
      Sleep(100);
    }
    return false;
  }
  // Waits (generously) for the output to end; true when it did.
  bool Ended() {
    for (int i = 0; i < 600 && !ended_; ++i) Sleep(100);
    return ended_;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  agent::Term& t_;
  std::string out_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

void type(agent::Term& t, std::string_view text) {
  ASSERT_TRUE(t.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

TEST(LocalTermWin, ShellInThePseudoConsole) {
  TempDir root;
  Result<agent::StartedTerm> started = startStandIn(root);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->shell, "PowerShell");
  agent::Term& t = *started->term;
  Reader reader(t);
  // The output, not the echo of the typed line: the shell expands the variable.
  type(t, "echo %OS%-uit-de-shell\r");
  EXPECT_TRUE(reader.WaitFor("Windows_NT-uit-de-shell")) << reader.Text();
  type(t, "exit 3\r");
  // The shell's own end closes its pseudo console, so its output ends without a Close.
  const bool ended = reader.Ended();
  EXPECT_FALSE(t.Close());
  EXPECT_TRUE(ended) << "the output did not end with the shell: " << reader.Text();
  EXPECT_EQ(t.Wait(), 3) << reader.Text();
  EXPECT_FALSE(t.Close());
  EXPECT_EQ(t.Wait(), 3);
}

TEST(LocalTermWin, CloseEndsARunningShell) {
  TempDir root;
  Result<agent::StartedTerm> started = startStandIn(root);
  ASSERT_TRUE(started) << started.error().text();
  agent::Term& t = *started->term;
  Reader reader(t);
  type(t, "echo bezig\r");
  ASSERT_TRUE(reader.WaitFor("bezig"));
  // Wine's pseudo console cannot be resized (E_NOTIMPL); Windows' can.
  if (Error e = t.Resize(100, 30)) {
    EXPECT_NE(e.text().find("(code 2147500033)"), std::string::npos) << e.text();
  }
  // Close while the reader waits in Read: the output ends, the shell's code is 1.
  EXPECT_FALSE(t.Close());
  EXPECT_TRUE(reader.Ended());
  EXPECT_EQ(t.Wait(), 1);
  uint8_t buf[64];
  EXPECT_FALSE(t.Read(buf));
}

// A program that the shell started is ended with the terminal: the shell and everything
// it started share a job. The program has left the console, so that nothing but the job
// can end it.
TEST(LocalTermWin, CloseEndsWhatTheShellStarted) {
  TempDir root;
  Result<agent::StartedTerm> started = startStandIn(root);
  ASSERT_TRUE(started) << started.error().text();
  agent::Term& t = *started->term;
  Reader reader(t);
  // The stand-in's sleeping mode under a name that Wine does not take for its own.
  fs::copy_file(fs::path(OV_SHELL_STANDIN), root / "slaper.exe");
  const fs::path pidFile = root / "pid.txt";
  type(t, "\"" + (root / "slaper.exe").string() + "\" slaap \"" + pidFile.string() + "\"\r");
  DWORD pid = 0;
  for (int i = 0; i < 600 && pid == 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> pid)) {
      pid = 0;
      Sleep(100);
    }
  }
  ASSERT_NE(pid, 0u) << reader.Text();
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(t.Close());
  EXPECT_EQ(WaitForSingleObject(child, 60000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the shell's program outlived it";
  TerminateProcess(child, 0);
  CloseHandle(child);
  EXPECT_TRUE(reader.Ended());
}

// The exit code as the system gives it, and -1 with a log line when it cannot be read: a
// process handle without the right to query stands for a failed read.
TEST(LocalTermWin, ExitCodes) {
  struct Case {
    const wchar_t* command;
    DWORD access;
    int want;
    const char* line;
  };
  constexpr DWORD kAll = PROCESS_ALL_ACCESS, kNoQuery = SYNCHRONIZE | PROCESS_TERMINATE;
  const Case cases[] = {
      {L"cmd.exe /c exit 3", kAll, 3, ""},
      {L"cmd.exe /c exit -1", kAll, -1, ""},
      {L"cmd.exe /c exit 3", kNoQuery, -1, "opdrachtregel: afsluitcode niet te lezen (code 5)\n"},
  };
  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.command)) + (c.access == kAll ? "" : " without query"));
    std::wstring cmd = c.command;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW((std::wstring(sys) + L"\\cmd.exe").c_str(), cmd.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    HANDLE proc = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &proc, c.access, FALSE, 0));
    CloseHandle(pi.hProcess);
    HANDLE inRead, inWrite, outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&inRead, &inWrite, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, nullptr, 0));
    CloseHandle(inRead);
    CloseHandle(outWrite);
    auto log = std::make_shared<KeptLog>();
    std::unique_ptr<agent::Term> t = NewShellTerm({proc, pi.hThread, nullptr, nullptr, inWrite, outRead}, log);
    EXPECT_EQ(t->Wait(), c.want);
    EXPECT_EQ(log->Text(), c.line);
    EXPECT_FALSE(t->Close());
    EXPECT_EQ(t->Wait(), c.want);
  }
}

}  // namespace
}  // namespace orvanta::winplat
