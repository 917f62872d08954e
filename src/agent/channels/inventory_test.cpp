/*
 * Checks the inventory path end to end. It covers the CleanText cases, cleanList and a fixed
 * MachineID, and Normalize on records built to break each limit, each followed by a second
 * Normalize that must leave the encoded record unchanged. It then runs SendInventory and
 * HealthLoop against FakeRun, which records every send and carries a FakeClock, so the hourly
 * health loop is stepped without waiting.
 */
#include "agent/channels/inventory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "agent/channels/health.h"
#include "json/json.h"
#include "protocol/health.h"
#include "protocol/messages.h"
#include "testplat/inventory.h"
#include "testplat/testplat.h"

namespace orvanta::agent {
namespace {

using protocol::Inventory;

// The last three cases pin the 256 code point limit: a cut at exactly 256, a blank plus 'y'
// refused at 257, and the same accepted when it ends exactly at 256.
TEST(InventoryText, CleanText) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a\tb\r\n\r\nc  ", "a b c"},
      {"", ""},
      {"   \t ", ""},
      {"links\u202Erechts", "links rechts"},
      {"a\xff\xfe" "b", "ab"},                    // invalid bytes removed, not separators
      {"a\u00A0b\u2028c\u200Bd", "a b c d"},     // no-break space, line separator, format char
      {"\U000F0000x", "x"},                       // private use at the start
      {std::string(300, 'z'), std::string(256, 'z')},
      {std::string(255, 'z') + " y", std::string(255, 'z')},
      {std::string(254, 'z') + " y", std::string(254, 'z') + " y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanText(in), want) << in.substr(0, 40);
}

TEST(InventoryText, CleanListAndMachineID) {
  protocol::InvList<std::string> gpus =
      std::vector<std::string>{"a", " ", "b", "c", "\t", "d", "e", "f", "g", "h"};
  cleanList(gpus, 8);
  // The two blank entries vanish before the limit applies, so all eight letters fit.
  EXPECT_EQ(*gpus, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  protocol::InvList<std::string> unset;
  cleanList(unset, 8);
  EXPECT_FALSE(unset.has_value());

  // A fixed expected id. It changes if the label, its framing, the hash or the encoding changes.
  EXPECT_EQ(MachineID("host:pc-01"), "Zu7SZGbLYLhZXquRpgU5zAoXovHw14c2XVxMZ2zssQc");
}

// value() fails the test on an encoding error. Comparing encodings covers every field at once.
std::string encoded(const Inventory& inv) { return json::Encode(inv).value(); }

TEST(InventoryNormalize, BringsARecordWithinItsLimits) {
  Inventory inv = testplat::SampleInventory();
  // Each change from the sample breaks one limit: a padded name, cores below 0, threads above
  // 8192, a lower-case media name, free above size, an unknown BitLocker value, a blank user name,
  // a 33-point firewall profile, an undated update, a battery below 0, 700 s of collection, and
  // software with a duplicate and a blank name.
  inv.OS.Name = "  Windows\t11  ";
  inv.Computer.Cores = -1;
  inv.Computer.Threads = 9000;
  inv.Disks->push_back({"  ", 1, "ssd"});
  inv.Volumes->push_back({"D:\\", "", "", 10, 11, "misschien"});
  inv.Users->push_back({" \t", "leeg", false, false, ""});
  inv.Security.Firewall->push_back({std::string(33, 'p'), true});
  inv.Security.Updates = std::vector<protocol::InvUpdate>{{"KB1", "2023-01-05"}, {"KB2", ""}, {"KB3", "2024-02-01"}};
  inv.Health.Battery = -5;
  inv.Health.CollectSec = 700;
  inv.Software = std::vector<protocol::InvApp>{
      {"zeta", "1", "", ""}, {"Alpha", "2", "", ""}, {"ALPHA", "2", "", ""}, {"alpha", "3", "", ""}, {" ", "1", "", ""}};
  Normalize(inv);

  EXPECT_EQ(inv.OS.Name, "Windows 11");
  EXPECT_EQ(inv.Computer.Cores, 0);
  EXPECT_EQ(inv.Computer.Threads, 8192);
  EXPECT_EQ(inv.Disks->back().Media, "");
  EXPECT_EQ(inv.Disks->back().Model, "");
  EXPECT_EQ(inv.Volumes->back().Free, 10u);
  EXPECT_EQ(inv.Volumes->back().BitLocker, "");
  EXPECT_EQ(inv.Users->size(), 2u);
  EXPECT_EQ(inv.Security.Firewall->size(), 1u);
  std::vector<std::string> updates;
  for (const auto& u : *inv.Security.Updates) updates.push_back(u.ID);
  // Newest date first, the undated KB2 last.
  EXPECT_EQ(updates, (std::vector<std::string>{"KB3", "KB1", "KB2"}));
  EXPECT_EQ(inv.Health.Battery, -1);
  EXPECT_EQ(inv.Health.CollectSec, 600);
  std::vector<std::string> apps;
  for (const auto& a : *inv.Software) apps.push_back(a.Name + "/" + a.Version);
  // ALPHA/2 repeats Alpha/2 and the blank name is empty after cleaning, so both go; equal
  // lowercased names keep their input order.
  EXPECT_EQ(apps, (std::vector<std::string>{"Alpha/2", "alpha/3", "zeta/1"}));
  EXPECT_FALSE(inv.Validate()) << inv.Validate().text();

  const std::string once = encoded(inv);
  Normalize(inv);
  EXPECT_EQ(encoded(inv), once);
}

// A cut software list adds its note without pushing the error lines over their limit.
TEST(InventoryNormalize, CutSoftwareListStaysValid) {
  Inventory inv = testplat::SampleInventory();
  inv.Errors = std::vector<std::string>(40, "wmi: mislukt");
  inv.Software.emplace();
  // Names app10000 to app13000 sort as text in input order, so the cut removes only app13000.
  for (int i = 0; i < 3001; ++i) inv.Software->push_back({"app" + std::to_string(10000 + i), "1", "", ""});
  Normalize(inv);
  EXPECT_EQ(inv.Software->size(), 3000u);
  EXPECT_EQ(inv.Software->back().Name, "app12999");
  // The 40 errors become their first 31 plus the note.
  ASSERT_EQ(inv.Errors->size(), 32u);
  EXPECT_EQ(inv.Errors->back(), "software: lijst ingekort");
  EXPECT_FALSE(inv.Validate()) << inv.Validate().text();
  const std::string once = encoded(inv);
  Normalize(inv);
  EXPECT_EQ(encoded(inv), once);
}

// ---- The sending worker and the health reports against a fake run ----------------------

class InvPlatform final : public testplat::Platform, public testplat::FixedInventory {};

// A RunLink that records sends under its own lock, since the worker and the health loop call
// SendRaw from other threads. After Fail, every send returns that error and records nothing.
class FakeRun final : public RunLink {
 public:
  explicit FakeRun(std::shared_ptr<agent::Platform> platform) {
    o_.Platform = std::move(platform);
    o_.Out = out;
    o_.RunClock = &clock;
  }
  struct Sent {
    std::string type;
    Bytes sid;
    std::string payload;
  };
  Error SendRaw(std::string_view type, std::span<const uint8_t> sid, std::string payload) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    sent_.push_back({std::string(type), Bytes(sid.begin(), sid.end()), std::move(payload)});
    return {};
  }
  void Say(std::string_view) override {}
  void ClearActive(const Session*) override {}
  void Cancel() override {}
  const Options& options() const override { return o_; }
  const crypto::Signer& key() const override { std::abort(); }
  double cpu() const override { return 0; }
  std::stop_token stop() const override { return {}; }

  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Fail(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  Options& options() { return o_; }

  std::shared_ptr<testplat::TextSink> out = std::make_shared<testplat::TextSink>();
  FakeClock clock;

 private:
  Options o_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  Error fail_;
};

// 16 + MAX_WBITS tells zlib to expect a gzip header. inflate is called until it stops returning
// Z_OK, and the stream must end cleanly.
std::string gunzip(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

class InventorySend : public ::testing::Test {
 protected:
  std::shared_ptr<InvPlatform> platform = std::make_shared<InvPlatform>();
  FakeRun run{platform};
  // The session id passed to every send and checked back on the recorded one.
  const Bytes sid = Bytes(16, 7);
  std::stop_source done;
};

TEST_F(InventorySend, PartsDecodeToTheNormalisedInventory) {
  Inventory inv = testplat::SampleInventory();
  // An empty LoggedOn list counts as no user found, so Options.User is filled in.
  inv.LoggedOn = std::vector<std::string>{};
  inv.OS.Name = " Windows  11 ";
  platform->Set(inv);
  run.options().User = "marie";
  SendInventory(run, sid, done.get_token());

  std::vector<FakeRun::Sent> sent = run.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "inventory");
  EXPECT_EQ(sent[0].sid, sid);
  protocol::InventoryPart part;
  ASSERT_FALSE(json::DecodeStrict(sent[0].payload, part, {"id", "part", "parts", "data"}));
  EXPECT_EQ(part.ID, 1);
  EXPECT_EQ(part.Parts, 1);
  Inventory got;
  // The part's data is gzip of the record's JSON. Decoded, it is the normalised record, which
  // still validates.
  ASSERT_FALSE(json::DecodeStrict(gunzip(part.Data), got));
  EXPECT_FALSE(got.Validate());
  EXPECT_EQ(*got.LoggedOn, std::vector<std::string>{"marie"});
  EXPECT_EQ(got.OS.Name, "Windows 11");
  // The byte count in the line is the size of the part's gzip data.
  EXPECT_EQ(run.out->Text(), "[pc-gegevens] verstuurd: 3 programma's, 2 gebruikers, " +
                                 std::to_string(part.Data.size()) + " bytes in 1 delen\n");
}

TEST_F(InventorySend, Failures) {
  // No capability: nothing sent, nothing written.
  FakeRun bare(std::make_shared<testplat::Platform>());
  SendInventory(bare, sid, done.get_token());
  EXPECT_TRUE(bare.sent().empty());
  EXPECT_EQ(bare.out->Text(), "");

  // The collection's own error text follows the line's prefix.
  platform->Fail(Error("wmi kapot"));
  SendInventory(run, sid, done.get_token());
  EXPECT_EQ(run.out->Text(), "[pc-gegevens] niet verzameld: wmi kapot\n");
  platform->Fail({});

  // Too large to send: 3000 programs with long texts.
  Inventory big = testplat::SampleInventory();
  big.Software.emplace();
  for (int i = 0; i < 3000; ++i) {
    // Texts this long survive Normalize whole, yet the encoding refuses the record as too large.
    big.Software->push_back({std::to_string(i) + std::string(250, 'n'), std::string(256, 'v'), std::string(256, 'p'), ""});
  }
  platform->Set(big);
  SendInventory(run, sid, done.get_token());
  EXPECT_TRUE(run.out->WaitFor("[pc-gegevens] niet verstuurd: pc-gegevens te groot\n"));

  // A failed send stops the worker without a line.
  platform->Set(testplat::SampleInventory());
  // With every send failing, the worker stops on the first part: no line and nothing recorded.
  run.Fail(Error("verbinding weg"));
  const std::string before = run.out->Text();
  SendInventory(run, sid, done.get_token());
  EXPECT_EQ(run.out->Text(), before);
  EXPECT_TRUE(run.sent().empty());
}

TEST_F(InventorySend, SessionEndDuringTheCollection) {
  // Hang keeps the collection blocked. Waiting for Calls() to turn nonzero makes the stop land
  // during the collection, not before it starts.
  platform->Hang(true);
  std::jthread worker([&] { SendInventory(run, sid, done.get_token()); });
  while (platform->Calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done.request_stop();
  worker.join();
  EXPECT_EQ(run.out->Text(), "[pc-gegevens] niet verzameld: verzamelen afgebroken\n");
  EXPECT_TRUE(run.sent().empty());
}

TEST_F(InventorySend, HealthReports) {
  std::stop_source stop;
  // HealthLoop sleeps on the run's FakeClock. Nothing is sent in the first 59 s, the first report
  // goes out at 60 s with an empty session id, and later ones follow each kHealthEvery.
  std::jthread loop([&] { HealthLoop(run, stop.get_token()); });
  // Nothing in the first minute.
  ASSERT_TRUE(run.clock.WaitForSleepers(1));
  run.clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(run.sent().empty());
  run.clock.Advance(std::chrono::seconds(1));
  // Waiting until the loop sleeps toward its next deadline means this round's report was sent
  // before sent() reads it.
  ASSERT_TRUE(run.clock.WaitForDeadline(run.clock.Monotonic() + kHealthEvery));
  std::vector<FakeRun::Sent> sent = run.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "host_health");
  EXPECT_TRUE(sent[0].sid.empty());
  EXPECT_EQ(sent[0].payload,
            R"({"vols":[{"mount":"C:\\","size":536870912000,"free":214748364800}],"av":[{"name":"Testscanner","on":true}],)"
            R"("nets":[{"mac":"00:11:22:33:44:55","ipv4":["192.168.1.10"],"gw":["192.168.1.1"]}]})");

  // A failed collection writes its line; the next report follows an hour later.
  platform->Fail(Error("traag"));
  run.clock.Advance(kHealthEvery);
  ASSERT_TRUE(run.out->WaitFor("gezondheid: pc-gegevens niet te verzamelen\n"));
  ASSERT_TRUE(run.clock.WaitForDeadline(run.clock.Monotonic() + kHealthEvery));
  platform->Fail({});
  run.clock.Advance(kHealthEvery);
  ASSERT_TRUE(run.clock.WaitForDeadline(run.clock.Monotonic() + kHealthEvery));
  // Three rounds made three collections, but the failed one sent nothing, leaving two sends.
  EXPECT_EQ(run.sent().size(), 2u);
  stop.request_stop();
  loop.join();
  EXPECT_EQ(platform->Calls(), 3);
}

TEST_F(InventorySend, NoHealthReportsWithoutTheCapabilityOrBeforeTheFirstMinute) {
  FakeRun bare(std::make_shared<testplat::Platform>());
  // Without the capability, HealthLoop returns at once. With it, stopping during the first minute
  // sends nothing and never collects.
  HealthLoop(bare, std::stop_token());  // returns at once
  std::stop_source stop;
  std::jthread loop([&] { HealthLoop(run, stop.get_token()); });
  ASSERT_TRUE(run.clock.WaitForSleepers(1));
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(run.sent().empty());
  EXPECT_EQ(platform->Calls(), 0);
}

}  // namespace
}  // namespace orvanta::agent
