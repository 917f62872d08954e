// Elsewhere than on Windows there is no elevation path: every question fails.
#include "elevate/host.h"

namespace orvanta::elevate {

namespace {
Error none() { return Error("niet op dit systeem"); }
}  // namespace

bool IsSystem() { return false; }
bool IsElevated() { return false; }
bool isReparse(const std::string&) { return true; }
Result<std::string> Dir(std::string_view) { return Fail(none()); }
Result<std::string> ExecutablePath() { return Fail(none()); }
Error CheckRunningFrom(std::string_view) { return none(); }
Result<uint32_t> MySession() { return Fail(none()); }
Result<std::string> SessionUser(uint32_t) { return Fail(none()); }

}  // namespace orvanta::elevate
