// "file" channel messages of any content, over a file system in a temporary folder that
// holds a few files: requests as text, upload pieces as binary (channel_records.h). Every
// answer is a valid message within its size limit, every download piece within the
// piece size, and once the session is gone no upload is left half-written.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>

#include "channel_records.h"
#include "agent/channels/files.h"
#include "json/json.h"
#include "protocol/files.h"
#include "testplat/channels.h"
#include "testplat/files.h"
#include "testplat/testplat.h"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  auto fs = std::make_shared<testplat::TempFiles>();
  fs->Put("/docs/a.txt", "hallo");
  fs->Put("/docs/sub/b.bin", std::string(40000, 'b'));
  fs->Put("/leeg.txt", "");
  auto tx = std::make_shared<testplat::RecordingSender>();
  std::stop_source done;
  {
    agent::FileSession session(fs, tx, std::make_shared<testplat::TextSink>(), [](std::string_view) {},
                               done.get_token(), clock);
    session.Start();
    FeedChannelRecords(session, std::span<const uint8_t>(data, size));
  }  // waits for the worker
  for (const auto& m : tx->Messages()) {
    if (m.binary) {
      if (m.data.size() > agent::kFilePiece) std::abort();
      continue;
    }
    protocol::FileMsg answer;
    if (m.data.size() > agent::kMaxFileAnswer || json::DecodeStrict(m.data, answer, protocol::FileMsg::kRequired)) {
      std::abort();
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fs->root())) {
    if (entry.path().extension() == ".deel") std::abort();
  }
  return 0;
}
