#pragma once
// The right of the agent's own process to shut the computer down, which the Windows
// platform's restart enables before it asks for the restart.

#include "base/error.h"

namespace orvanta::agent {

#ifdef _WIN32
// Enables "SeShutdownPrivilege" in the process token. A privilege the token does not
// hold is not reported as an error (the system call does not report it either).
Error EnableShutdownPrivilege();
#endif

}  // namespace orvanta::agent
