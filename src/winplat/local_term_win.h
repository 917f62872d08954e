#pragma once
// The Win32 terminal over a started shell's handles (local_term_win.cpp).
#include <windows.h>

#include <memory>

#include "agent/capabilities.h"
#include "agent/text_log.h"

namespace orvanta::winplat {

// The handles of a started shell; the terminal owns them from then on. job and pc may be
// null (no job, no pseudo console).
struct ShellHandles {
  HANDLE proc = nullptr;
  HANDLE thread = nullptr;
  HANDLE job = nullptr;
  void* pc = nullptr;  // HPCON
  HANDLE in = INVALID_HANDLE_VALUE;   // "term-in": written
  HANDLE out = INVALID_HANDLE_VALUE;  // "term-out": read
};

// The Term over them (ShellTerm), its life-cycle worker started.
std::unique_ptr<agent::Term> NewShellTerm(const ShellHandles& h, std::shared_ptr<agent::Writer> log);

}  // namespace orvanta::winplat
