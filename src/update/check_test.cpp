#include "update/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "update/update_testing.h"

namespace orvanta::update {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUI;
using testing::RecordingWriter;

struct TempDir {
  fs::path path;
  TempDir() {
    uint8_t r[6];
    (void)crypto::RandomBytes(r);
    std::string name = "ov-place-";
    for (uint8_t b : r) name += "0123456789abcdef"[b & 15];
    path = fs::temp_directory_path() / name;
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A fetched file as the fetcher leaves it: held under its final name, kept.
std::unique_ptr<HeldFile> Fetched(const fs::path& dir, const std::string& content) {
  auto writing = SystemFiles().Create(dir, "orvanta-1.2.4.exe");
  EXPECT_TRUE(writing);
  EXPECT_FALSE((*writing)->Write(content));
  auto held = (*writing)->Hold();
  EXPECT_TRUE(held);
  EXPECT_FALSE((*held)->MoveTo(dir / "orvanta-1.2.4.exe"));
  (*held)->Keep();
  return std::move(*held);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlaceTest, MovesTheHeldFileIntoTheVersionFolder) {
  TempDir dir;
  // An earlier release of the same version is replaced.
  fs::create_directories(dir.path / "1.2.4");
  std::ofstream(dir.path / "1.2.4" / "orvanta-abcde12345.exe") << "oud";
  auto file = Fetched(dir.path, "nieuw");
  auto placed = place(*file, dir.path, "1.2.4", "orvanta-abcde12345.exe");
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, dir.path / "1.2.4" / "orvanta-abcde12345.exe");
  EXPECT_EQ(file->Path(), *placed);
  file.reset();
  EXPECT_EQ(Slurp(*placed), "nieuw");
  EXPECT_FALSE(fs::exists(dir.path / "orvanta-1.2.4.exe"));
}

TEST(PlaceTest, RefusesNamesAndVersionsAndKeepsTheFetchedFile) {
  TempDir dir;
  struct Case {
    const char* version;
    const char* name;
  };
  // A version that the manifest allows but the service's form does not, and names that
  // are not bare file names.
  const Case cases[] = {{"10000.0.0", "orvanta.exe"}, {"1.2.4", ""}, {"1.2.4", "a/orvanta.exe"},
                        {"1.2.4", ".."},              {"1.02.4", "orvanta.exe"}};
  auto file = Fetched(dir.path, "inhoud");
  for (const Case& c : cases) {
    auto placed = place(*file, dir.path, c.version, c.name);
    ASSERT_FALSE(placed) << c.version << " " << c.name;
    EXPECT_EQ(placed.error().text(), "ongeldige naam of versie");
  }
  // A folder in the way of the destination.
  fs::create_directories(dir.path / "1.2.4" / "orvanta.exe" / "bezet");
  EXPECT_FALSE(place(*file, dir.path, "1.2.4", "orvanta.exe"));
  file.reset();
  EXPECT_EQ(Slurp(dir.path / "orvanta-1.2.4.exe"), "inhoud");
}

class NoMachine final : public Environment {
 public:
  std::string Variable(std::string_view name) override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  }
  fs::path ExecutablePath() override { return "/programma/orvanta-abcde12345.exe"; }
  Result<std::unique_ptr<Process>> Start(HeldFile&, std::string_view) override { return Fail("niet hier"); }
  bool Offer(std::string_view) override { return false; }
  bool Open(std::string_view) override { return false; }
  std::map<std::string, std::string> vars;
};

TEST(SelfUpdateTest, SkipsSilentlyWhenUpdatedOrWithoutLocalAppData) {
  for (const auto& vars : {std::map<std::string, std::string>{{"ORVANTA_BIJGEWERKT", "1.2.4"}, {"LocalAppData", "/x"}},
                           std::map<std::string, std::string>{}}) {
    NoMachine env;
    env.vars = vars;
    RecordingUI ui;
    auto out = std::make_shared<RecordingWriter>();
    agent::Options o;
    o.Out = out;
    o.Build = "0.2.90";
    // An address that nothing answers: a request would show as a "skipped" line.
    Settings settings;
    settings.Base = "https://127.0.0.1:1";
    EXPECT_FALSE(SelfUpdate({}, ui, o, env, settings));
    EXPECT_TRUE(ui.texts.empty());
    EXPECT_EQ(out->out, "");
  }
}

// A process that ends on a given look (0: never).
class CountedProcess final : public Process {
 public:
  explicit CountedProcess(int ends_on) : ends_on_(ends_on) {}
  std::optional<int> Exited() override {
    if (++looks == ends_on_) return 7;
    if (ends_on_ != 0 && looks > ends_on_) return 7;
    return std::nullopt;
  }
  int looks = 0;

 private:
  int ends_on_;
};

TEST(SelfUpdateTest, StartedReleaseMustStayRunning) {
  using namespace std::chrono_literals;
  struct Case {
    int ends_on;
    std::optional<int> want;
    int looks;
  };
  // Looked at when started and every 100 ms up to 3 s: 31 looks.
  const Case cases[] = {{1, 7, 1}, {31, 7, 31}, {0, std::nullopt, 31}};
  for (const Case& c : cases) {
    FakeClock clock;
    CountedProcess p(c.ends_on);
    std::atomic<bool> done{false};
    std::jthread advance([&] {
      while (!done) {
        // Each look is followed by a sleep of 100 ms, which the clock then ends.
        if (clock.WaitForDeadline(clock.Monotonic() + 100ms, 20ms)) clock.Advance(100ms);
      }
    });
    EXPECT_EQ(EndedWithin(p, clock, 3s), c.want) << c.ends_on;
    done = true;
    EXPECT_EQ(p.looks, c.looks) << c.ends_on;
  }
}

}  // namespace
}  // namespace orvanta::update
