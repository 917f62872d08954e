// Test code only: the elevation test program's stand-in for the LocalSystem check. Wine
// runs every service as the Wine user, so in the test program the service process and
// the agent it starts count as LocalSystem. Linked as an object into that program alone,
// in place of account_win.cpp; the shipped program never links it.
#include "elevate/host.h"

namespace orvanta::elevate {

bool IsSystem() { return true; }

}  // namespace orvanta::elevate
