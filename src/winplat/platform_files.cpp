// Local files and shells, handed out by the platform.
#include "winplat/local_files.h"
#include "winplat/local_term.h"
#include "winplat/platform.h"

namespace orvanta::winplat {

std::shared_ptr<agent::FileSystem> Platform::Files() { return NewLocalFiles(); }
// A shell's unreadable exit code is reported on standard output, where the platform
// writes its own lines.
std::shared_ptr<agent::TermStarter> Platform::Terminal() { return NewLocalTerm(agent::StandardOutput()); }

}  // namespace orvanta::winplat
