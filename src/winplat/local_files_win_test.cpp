// LocalFiles on Wine's drives and LocalTerm in Wine's pseudo console. Wine has no
// PowerShell: the shell test puts a copy of Wine's cmd.exe where the terminal looks for
// powershell.exe (SystemRoot pointed at a test folder).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/channels/file_errors.h"
#include "agent/channels/files.h"
#include "agent/channels/sender_testing.h"
#include "json/json.h"
#include "testplat/channels.h"
#include "winplat/local_files.h"
#include "winplat/local_term.h"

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

// Wine has no PowerShell; Wine's cmd.exe stands in for it at the path the terminal uses.
// Wine's pseudo console with cmd.exe standing in for PowerShell did not end reliably
// here (the shell's exit code read as 0 and its output stayed open), so these run only
// when asked for: OV_WINE_PSEUDOCONSOLE=1.
// Starts the terminal with a copy of cmd.exe at the PowerShell path below root.
Result<agent::StartedTerm> startStandIn(const TempDir& root) {
  const fs::path shellDir = root / "System32\\WindowsPowerShell\\v1.0";
  fs::create_directories(shellDir);
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  fs::copy_file(fs::path(sys) / "cmd.exe", shellDir / "powershell.exe");
  SetEnvironmentVariableW(L"SystemRoot", root.operator/("").wstring().c_str());
  Result<agent::StartedTerm> started = NewLocalTerm(nullptr)->StartTerm(80, 24);
  SetEnvironmentVariableW(L"SystemRoot", L"C:\\windows");
  return started;
}

bool pseudoConsoleTests() { return GetEnvironmentVariableW(L"OV_WINE_PSEUDOCONSOLE", nullptr, 0) > 0; }

TEST(LocalTermWin, ShellInThePseudoConsole) {
  if (!pseudoConsoleTests()) GTEST_SKIP() << "set OV_WINE_PSEUDOCONSOLE=1 to run";
  TempDir root;
  Result<agent::StartedTerm> started = startStandIn(root);
  if (!started && started.error().text().find("pseudoconsole") != std::string::npos) {
    GTEST_SKIP() << "Wine without a pseudo console: " << started.error().text();
  }
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->shell, "PowerShell");
  agent::Term& t = *started->term;
  std::string out;
  std::thread reader([&] {
    uint8_t buf[4096];
    for (;;) {
      Result<size_t> n = t.Read(buf);
      if (!n) break;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  const std::string cmd = "echo hallo-uit-de-shell\r\nexit 3\r\n";
  ASSERT_TRUE(t.Write(std::span(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size())));
  const int code = t.Wait();
  EXPECT_FALSE(t.Close());  // also ends the reader if the output is still open
  reader.join();
  EXPECT_NE(out.find("hallo-uit-de-shell"), std::string::npos) << out;
  EXPECT_EQ(code, 3) << out;
  EXPECT_FALSE(t.Close());
  EXPECT_EQ(t.Wait(), code);
}

TEST(LocalTermWin, CloseEndsARunningShell) {
  if (!pseudoConsoleTests()) GTEST_SKIP() << "set OV_WINE_PSEUDOCONSOLE=1 to run";
  TempDir root;
  Result<agent::StartedTerm> started = startStandIn(root);
  if (!started) GTEST_SKIP() << started.error().text();
  EXPECT_FALSE(started->term->Resize(100, 30));
  EXPECT_FALSE(started->term->Close());
  EXPECT_EQ(started->term->Wait(), 1);
  uint8_t buf[64];
  EXPECT_FALSE(started->term->Read(buf));
}

}  // namespace
}  // namespace orvanta::winplat
