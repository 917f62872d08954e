#include "agent/channels/files.h"

#include <gtest/gtest.h>

#include "agent/channels/file_errors.h"
#include "json/json.h"
#include "agent/channels/sender_testing.h"
#include "testplat/files.h"
#include "testplat/testplat.h"

namespace orvanta::agent {
namespace {

using protocol::FileMsg;

FileMsg parse(const std::string& text) {
  FileMsg m;
  EXPECT_FALSE(json::DecodeStrict(text, m, FileMsg::kRequired)) << text;
  return m;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class FileChannel : public ::testing::Test {
 public:
  FileChannel() { fs->Put("/docs/a.txt", "hallo"); }

  // Starts the session's worker; some tests keep it stopped to fill the queue.
  void start() { session->Start(); }
  void text(std::string_view t) { session->HandleText(t); }
  void binary(std::string_view b) { session->HandleBinary(bytes(b)); }
  // The n-th answer (counted from 1), waiting for it.
  FileMsg answer(size_t n) {
    std::vector<std::string> texts = testing::WaitTexts(*tx, n);
    if (texts.size() < n) {
      ADD_FAILURE() << "only " << texts.size() << " answers";
      return {};
    }
    return parse(texts[n - 1]);
  }
  size_t answers() { return tx->Texts().size(); }
  // A download of 100,000 bytes that waits for a full channel to drain; true once its
  // "meta" came and the worker sleeps.
  bool stalledDownload(int64_t id) {
    fs->Put("/docs/big.bin", std::string(100000, 'x'));
    start();
    tx->SetBuffered(kFileDrainMark + 1);
    text("{\"k\":\"get\",\"id\":" + std::to_string(id) + ",\"path\":\"/docs/big.bin\"}");
    return answer(1).K == "meta" && clock.WaitForSleepers(1);
  }

  std::shared_ptr<testplat::TempFiles> fs = std::make_shared<testplat::TempFiles>();
  std::shared_ptr<testplat::RecordingSender> tx = std::make_shared<testplat::RecordingSender>();
  std::shared_ptr<testplat::TextSink> out = std::make_shared<testplat::TextSink>();
  std::mutex notesMu;
  std::vector<std::string> notes;
  std::stop_source done;
  FakeClock clock;
  std::unique_ptr<FileSession> session = std::make_unique<FileSession>(
      fs, tx, out,
      [this](std::string_view t) {
        std::lock_guard lock(notesMu);
        notes.emplace_back(t);
      },
      done.get_token(), clock);
};

TEST_F(FileChannel, RefusedRequests) {
  start();
  struct Case {
    std::string request;
    std::string code;  // empty: no answer at all
  };
  const Case cases[] = {
      {std::string(8193, ' '), ""},
      {"{\"k\":\"ls\"}", ""},                              // no id
      {"{\"k\":\"ls\",\"id\":0}", ""},                     // invalid id
      {"{\"k\":\"ls\",\"id\":1073741825}", ""},            // invalid id
      {"{\"k\":\"ls\",\"id\":1,\"id\":2}", ""},            // duplicate member
      {"{\"k\":\"ls\",\"id\":1,\"extra\":1}", ""},         // unknown member
      {"{\"k\":\"mkdir\",\"id\":1}", ""},                  // unknown kind
      {"{\"k\":\"end\",\"id\":9}", ""},                    // no upload
      {"{\"k\":\"cancel\",\"id\":9}", ""},                 // nothing to cancel
      {"{\"k\":\"get\",\"id\":3}", "invalid"},             // no path
      {"{\"k\":\"get\",\"id\":3,\"path\":\"/a\\tb\"}", "invalid"},
      {"{\"k\":\"ls\",\"id\":3,\"path\":\"/\\u202e\"}", "invalid"},
      {"{\"k\":\"get\",\"id\":3,\"path\":\"/docs\"}", "invalid"},  // a folder
      {"{\"k\":\"get\",\"id\":3,\"path\":\"/docs/b.txt\"}", "not_found"},
      {"{\"k\":\"ls\",\"id\":3,\"path\":\"/docs/a.txt\"}", "invalid"},
      {"{\"k\":\"ls\",\"id\":3,\"path\":\"/missing\"}", "not_found"},
      {"{\"k\":\"ls\",\"id\":3,\"path\":\"/../etc\"}", "invalid"},
      {"{\"k\":\"put\",\"id\":3,\"path\":\"/docs\",\"name\":\"CON.txt\",\"size\":1}", "invalid"},
      {"{\"k\":\"put\",\"id\":3,\"path\":\"/docs\",\"name\":\"a/b\",\"size\":1}", "invalid"},
      {"{\"k\":\"put\",\"id\":3,\"path\":\"/docs\",\"name\":\"x\",\"size\":-1}", "invalid"},
      {"{\"k\":\"put\",\"id\":3,\"path\":\"/docs\",\"name\":\"x\",\"size\":2147483649}", "too_big"},
      {"{\"k\":\"put\",\"id\":3,\"path\":\"/nope\",\"name\":\"x\",\"size\":1}", "not_found"},
      {"{\"k\":\"put\",\"id\":3,\"path\":\"/docs/a.txt\",\"name\":\"x\",\"size\":1}", "invalid"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    text(c.request);
    if (c.code.empty()) {
      // A later answered request proves that nothing came for this one.
      text("{\"k\":\"get\",\"id\":77}");
      EXPECT_EQ(answer(++seen).Code, "invalid") << c.request.substr(0, 60);
      continue;
    }
    FileMsg m = answer(++seen);
    EXPECT_EQ(m.K, "err") << c.request;
    EXPECT_EQ(m.ID, 3) << c.request;
    EXPECT_EQ(m.Code, c.code) << c.request;
  }
}

TEST_F(FileChannel, RootsAndPagedListings) {
  start();
  // An absent path and an empty one both ask for the roots.
  text(R"({"k":"ls","id":1})");
  text(R"({"k":"ls","id":9,"path":""})");
  FileMsg roots = answer(2);
  EXPECT_EQ(roots.K, "dir");
  EXPECT_EQ(tx->Texts()[0], R"({"k":"dir","id":1,"entries":[{"n":"Testmap","p":"/","d":true}]})");
  EXPECT_EQ(tx->Texts()[1], R"({"k":"dir","id":9,"entries":[{"n":"Testmap","p":"/","d":true}]})");

  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/f%03d", i);
    fs->Put(name, "x");
  }
  text(R"({"k":"ls","id":2,"path":"/many"})");
  std::vector<FileMsg> pages{answer(3), answer(4), answer(5)};
  EXPECT_EQ(pages[0].Entries.size(), 100u);
  EXPECT_EQ(pages[1].Entries.size(), 100u);
  EXPECT_EQ(pages[2].Entries.size(), 50u);
  EXPECT_TRUE(pages[0].More && pages[1].More);
  EXPECT_FALSE(pages[2].More);
  EXPECT_EQ(pages[0].Path, "/many");
  EXPECT_EQ(pages[0].Parent, "/");
  EXPECT_EQ(pages[0].Entries[0].N, "f000");
  EXPECT_EQ(pages[2].Entries[49].N, "f249");
  EXPECT_EQ(pages[0].Entries[0].S, 1);
  EXPECT_GT(pages[0].Entries[0].M, 0);

  text(R"({"k":"ls","id":3,"path":"/many/../docs/"})");
  EXPECT_EQ(testing::WaitTexts(*tx, 6).size(), 6u);
}

// Names that escape to six bytes a character end a page early; every entry still
// arrives and no page exceeds the answer limit.
TEST_F(FileChannel, PagesAreSizedByTheirEncodedLength) {
  start();
  for (int i = 0; i < 150; ++i) fs->Put("/wide/" + std::string(200, '&') + std::to_string(i), "");
  text(R"({"k":"ls","id":5,"path":"/wide"})");
  size_t total = 0;
  for (size_t n = 1; total < 150; ++n) {
    std::vector<std::string> texts = testing::WaitTexts(*tx, n);
    ASSERT_GE(texts.size(), n);
    EXPECT_LE(texts[n - 1].size(), kMaxFileAnswer);
    FileMsg page = parse(texts[n - 1]);
    ASSERT_FALSE(page.Entries.empty());
    EXPECT_LT(page.Entries.size(), 100u);
    total += page.Entries.size();
    EXPECT_EQ(page.More, total < 150);
  }
  EXPECT_EQ(total, 150u);
}

TEST_F(FileChannel, ListingRateAndQueueLimits) {
  // The worker is not started: the first four listings stay queued.
  for (int i = 1; i <= 11; ++i) text("{\"k\":\"ls\",\"id\":" + std::to_string(i) + "}");
  std::vector<std::string> texts = testing::WaitTexts(*tx, 7);
  ASSERT_EQ(texts.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(parse(texts[i]).Code, "busy");
  EXPECT_EQ(parse(texts[6]).Code, "invalid");  // the eleventh in the window
  EXPECT_EQ(parse(texts[6]).ID, 11);
  clock.Advance(std::chrono::seconds(1));
  text(R"({"k":"ls","id":12})");
  EXPECT_EQ(answer(8).Code, "busy");  // a new window, but the queue is still full
  // A download is refused when the queue is full, and frees its slot again.
  text(R"({"k":"get","id":13,"path":"/docs/a.txt"})");
  EXPECT_EQ(answer(9).Code, "busy");
  start();
  EXPECT_EQ(testing::WaitTexts(*tx, 13).size(), 13u);  // the four queued root listings
  text(R"({"k":"get","id":14,"path":"/docs/a.txt"})");
  EXPECT_EQ(answer(14).K, "meta");
}

TEST_F(FileChannel, DownloadInPieces) {
  std::string content(40000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  fs->Put("/docs/big.bin", content);
  start();
  text(R"({"k":"get","id":4,"path":"/docs/big.bin"})");
  FileMsg meta = answer(1);
  EXPECT_EQ(meta.K, "meta");
  EXPECT_EQ(meta.Name, "big.bin");
  EXPECT_EQ(meta.Size, 40000);
  FileMsg end = answer(2);
  EXPECT_EQ(end.K, "end");
  EXPECT_EQ(end.Size, 40000);
  EXPECT_EQ(testing::Binary(*tx), content);
  testing::Sent all = tx->Messages();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1].data.size(), 16384u);
  EXPECT_EQ(all[2].data.size(), 16384u);
  EXPECT_EQ(all[3].data.size(), 7232u);
  ASSERT_TRUE(out->WaitFor("[bestanden] Bestand opgehaald: big.bin (40,0 kB)\n"));
  session.reset();  // the worker has passed the notice on
  std::lock_guard lock(notesMu);
  EXPECT_EQ(notes, std::vector<std::string>{"Bestand opgehaald: big.bin (40,0 kB)"});
}

TEST_F(FileChannel, EmptyFileDownloadEndsWithoutSize) {
  fs->Put("/docs/empty", "");
  start();
  text(R"({"k":"get","id":4,"path":"/docs/empty"})");
  answer(2);
  EXPECT_EQ(tx->Texts()[1], R"({"k":"end","id":4})");
  EXPECT_EQ(testing::BinaryCount(*tx), 0u);
}

// A stalled channel holds the download in its drain wait: a second "get" is refused,
// "cancel" ends it before the next piece, and a channel that stays full ends it with "io".
TEST_F(FileChannel, DownloadSlotCancelAndStall) {
  ASSERT_TRUE(stalledDownload(4));
  text(R"({"k":"get","id":5,"path":"/docs/a.txt"})");
  EXPECT_EQ(answer(2).Code, "busy");
  text(R"({"k":"cancel","id":4})");
  tx->SetBuffered(0);
  clock.Advance(kFileDrainPoll);
  FileMsg canceled = answer(3);
  EXPECT_EQ(canceled.Code, "canceled");
  EXPECT_EQ(canceled.ID, 4);
  EXPECT_LE(testing::BinaryCount(*tx), 1u);

  // The slot is free again; this time the channel stays full for 30 s.
  tx->SetBuffered(kFileDrainMark + 1);
  text(R"({"k":"get","id":6,"path":"/docs/big.bin"})");
  ASSERT_EQ(answer(4).K, "meta");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (int i = 0; i < 2000 && answers() < 5; ++i) {
    clock.WaitForSleepers(1, std::chrono::milliseconds(100));
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(answer(5).Code, "io");
  EXPECT_EQ(out->Text(), "");
}

TEST_F(FileChannel, SessionEndStopsAStalledDownload) {
  ASSERT_TRUE(stalledDownload(4));
  done.request_stop();
  EXPECT_EQ(answer(2).Code, "io");
}

TEST_F(FileChannel, Upload) {
  start();
  text(R"({"k":"put","id":7,"path":"/docs","name":"a.txt","size":20000})");
  FileMsg ready = answer(1);
  EXPECT_EQ(ready.K, "ready");
  EXPECT_EQ(ready.Name, "a (1).txt");
  std::string content(20000, 'q');
  binary(std::string_view(content).substr(0, 16384));
  // Until the end nothing carries the final name.
  EXPECT_EQ(fs->Get("/docs/a (1).txt"), std::nullopt);
  binary(std::string_view(content).substr(16384));
  text(R"({"k":"end","id":7})");
  EXPECT_EQ(tx->Texts()[1], R"({"k":"ok","id":7,"name":"a (1).txt","size":20000})");
  EXPECT_EQ(fs->Get("/docs/a (1).txt"), content);
  EXPECT_EQ(fs->Get("/docs/a.txt"), "hallo");
  EXPECT_EQ(fs->Names("/docs"), (std::vector<std::string>{"a (1).txt", "a.txt"}));
  EXPECT_EQ(out->Text(), "[bestanden] Bestand ontvangen: a (1).txt (20,0 kB)\n");

  // An empty file: "put" without size, "ready", "end", "ok" without size.
  text(R"({"k":"put","id":8,"path":"/docs","name":"leeg"})");
  EXPECT_EQ(answer(3).Name, "leeg");
  text(R"({"k":"end","id":8})");
  EXPECT_EQ(tx->Texts()[3], R"({"k":"ok","id":8,"name":"leeg"})");
  EXPECT_EQ(fs->Get("/docs/leeg"), "");
  // Exactly 2 GiB is announced without complaint.
  text(R"({"k":"put","id":9,"path":"/docs","name":"groot","size":2147483648})");
  EXPECT_EQ(answer(5).K, "ready");
}

// Every way an upload fails leaves no file behind and frees the slot.
TEST_F(FileChannel, FailedUploadsLeaveNoFile) {
  start();
  struct Case {
    const char* what;
    std::function<void(FileChannel&)> act;
    std::string code;
  };
  const Case cases[] = {
      {"piece beyond the announced size", [](FileChannel& t) { t.binary("123456"); }, "invalid"},
      {"empty piece", [](FileChannel& t) { t.binary(""); }, "invalid"},
      {"piece over 16384 bytes",
       [](FileChannel& t) { t.binary(std::string(16385, 'x')); }, "invalid"},
      {"end before all bytes", [](FileChannel& t) {
         t.binary("12");
         t.text(R"({"k":"end","id":20})");
       }, "invalid"},
      {"cancel", [](FileChannel& t) { t.text(R"({"k":"cancel","id":20})"); }, "canceled"},
      {"write error", [](FileChannel& t) {
         t.fs->FailWrites(Error("vol", kFileDenied));
         t.binary("12");
       }, "denied"},
      {"commit error", [](FileChannel& t) {
         t.fs->FailCommits(FileError("exists"));
         t.binary("12345");
         t.text(R"({"k":"end","id":20})");
       }, "exists"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    fs->FailWrites({});
    fs->FailCommits({});
    text(R"({"k":"put","id":20,"path":"/docs","name":"up.bin","size":5})");
    ASSERT_EQ(answer(++n).K, "ready") << c.what;
    c.act(*this);
    FileMsg m = answer(++n);
    EXPECT_EQ(m.K, "err") << c.what;
    EXPECT_EQ(m.ID, 20) << c.what;
    EXPECT_EQ(m.Code, c.code) << c.what;
    EXPECT_EQ(fs->Names("/docs"), std::vector<std::string>{"a.txt"}) << c.what;
    // The upload is gone: further pieces and its end are ignored.
    binary("1");
    text(R"({"k":"end","id":20})");
  }
  text(R"({"k":"get","id":21})");
  EXPECT_EQ(answer(n + 1).ID, 21);
  EXPECT_EQ(out->Text(), "");
}

TEST_F(FileChannel, SecondUploadIsBusyAndTheFirstGoesOn) {
  start();
  text(R"({"k":"put","id":1,"path":"/docs","name":"one","size":3})");
  ASSERT_EQ(answer(1).K, "ready");
  text(R"({"k":"put","id":2,"path":"/docs","name":"two","size":3})");
  EXPECT_EQ(answer(2).Code, "busy");
  binary("abc");
  text(R"({"k":"end","id":2})");  // another id: ignored
  text(R"({"k":"end","id":1})");
  EXPECT_EQ(answer(3).K, "ok");
  EXPECT_EQ(fs->Get("/docs/one"), "abc");
  EXPECT_EQ(fs->Get("/docs/two"), std::nullopt);
}

TEST_F(FileChannel, SessionEndDiscardsAnOpenUpload) {
  start();
  text(R"({"k":"put","id":1,"path":"/docs","name":"half","size":10})");
  ASSERT_EQ(answer(1).K, "ready");
  binary("abc");
  done.request_stop();
  session.reset();  // waits for the worker
  EXPECT_EQ(fs->Names("/docs"), std::vector<std::string>{"a.txt"});
}

TEST(FileChannelText, FormatBytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 bytes"},          {999, "999 bytes"},          {1000, "1,0 kB"},
      {1536, "1,5 kB"},        {999999, "1000,0 kB"},      {2147483648, "2,1 GB"},
      {1000000000000000, "1000,0 TB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

TEST(FileChannelText, ErrorCodes) {
  const std::pair<Error, const char*> cases[] = {
      {ErrBadPath(), "invalid"},
      {ErrNotRegular(), "invalid"},
      {ErrNoFreeName(), "exists"},
      {ErrFileTooBig(), "too_big"},
      {Error::Wrap("openen", Error("weg", kFileNotFound)), "not_found"},
      {Error("geweigerd", kFileDenied), "denied"},
      {Error::Wrap("lezen", FileError("busy")), "busy"},
      {Error::Wrap("x", Error::Wrap("y", ErrNoFreeName())), "exists"},
      {Error("iets anders"), "io"},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(FileErrCode(err), code) << err.text();
}

}  // namespace
}  // namespace orvanta::agent
