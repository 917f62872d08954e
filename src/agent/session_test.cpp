// The end that every session shares: its order and that it runs once.
#include "agent/session.h"

#include <gtest/gtest.h>

#include "testplat/testplat.h"

namespace orvanta::agent {
namespace {

// A run that records what the session asks of it, and whether the session had
// already signalled its end at each step.
class RecordingRun final : public RunLink {
 public:
  Error SendRaw(std::string_view type, std::span<const uint8_t>, std::string) override {
    record(std::string(type));
    return {};
  }
  void Say(std::string_view) override {}
  void ClearActive(const Session*) override { record("clear"); }
  void Cancel() override { record("cancel"); }
  const Options& options() const override { return o_; }
  const crypto::Signer& key() const override { std::abort(); }
  double cpu() const override { return 0; }
  std::stop_token stop() const override { return {}; }

  const Session* session = nullptr;
  std::vector<std::string> steps;

 private:
  void record(std::string step) {
    steps.push_back(step + (session->Ended().stop_requested() ? " (ended)" : ""));
  }
  Options o_;
};

TEST(BasicSession, EndTellsServerThenRunThenEndsThenCancels) {
  for (const bool notify : {true, false}) {
    auto run = std::make_shared<RecordingRun>();
    testplat::FakeSession s(SessionInit{Bytes(16, 1), {}, {}, run}, {}, true);
    run->session = &s;
    s.End("de operator beëindigde de sessie", notify);
    s.End("nog een keer", true);  // once only
    std::vector<std::string> want{"end", "clear", "cancel (ended)"};
    if (!notify) want.erase(want.begin());
    EXPECT_EQ(run->steps, want) << notify;
    EXPECT_EQ(s.EndReason(), "de operator beëindigde de sessie");
  }
}

}  // namespace
}  // namespace orvanta::agent
