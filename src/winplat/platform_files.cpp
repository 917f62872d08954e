// Local files and shells, handed out by the platform.
#include "winplat/platform.h"

namespace orvanta::winplat {

std::shared_ptr<agent::FileSystem> Platform::Files() { return nullptr; }
std::shared_ptr<agent::TermStarter> Platform::Terminal() { return nullptr; }

}  // namespace orvanta::winplat
