#pragma once
// The local shell: Windows PowerShell at its system path in a pseudo console, inside a
// job object that ends every program it started when the terminal closes. The portable
// rules (paths, command line, working folder) and the terminal's life cycle over the
// system's calls (ShellSystem) are here; the Win32 side is local_term_win.cpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/capabilities.h"
#include "agent/text_log.h"

namespace orvanta::winplat {

// <SystemRoot or C:\Windows>\System32\WindowsPowerShell\v1.0\powershell.exe
std::string PowershellPath(std::string_view systemRoot);
// The shell's command line: the quoted path and "-NoLogo -NoProfile".
std::string PowershellCommand(std::string_view path);
// USERPROFILE, or the folder that holds powershell.exe when it is empty.
std::string ShellFolder(std::string_view userProfile, std::string_view shellPath);

// The terminal starter of the user agent. Windows only. log (may be null) receives the
// line written when a shell's exit code cannot be read.
std::shared_ptr<agent::TermStarter> NewLocalTerm(std::shared_ptr<agent::Writer> log);

// What one started shell holds, as system calls: its process (in a job), its pseudo
// console, and the agent's ends of the input pipe ("term-in") and the output pipe
// ("term-out"). ShellTerm calls each pipe's Close once, when no call on that pipe is
// running, and CloseConsole once, never during ResizeConsole; the process's own handles
// go with the object.
class ShellSystem {
 public:
  enum Pipe { kInput, kOutput };
  virtual ~ShellSystem() = default;
  // Ends the shell and every program it started, with exit code 1.
  virtual void Terminate() = 0;
  // Waits without a limit until the shell has ended.
  virtual void WaitExit() = 0;
  // The shell's exit code, or the system's error number when it cannot be read.
  virtual std::expected<int32_t, uint32_t> ExitCode() = 0;
  virtual Error ResizeConsole(int cols, int rows) = 0;
  // May wait until the console's last output has been read or its pipe closed.
  virtual void CloseConsole() = 0;
  // The end of the output is an error as well.
  virtual Result<size_t> ReadOutput(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> WriteInput(std::span<const uint8_t> data) = 0;
  // Wakes a call waiting on the pipe, which then fails.
  virtual void Cancel(Pipe p) = 0;
  virtual void Close(Pipe p) = 0;
};

// The Term over one started shell. A worker of its own waits for the shell and then
// closes the pseudo console, so that the output ends when the shell ends by itself.
// Close, once: the shell and its job end, the input pipe closes, the exit code is kept,
// the pseudo console closes on a worker of its own while the output pipe closes at once.
// A pipe that a read or write is using when Close comes is closed by that call when it
// returns (a waiting one is woken), so no call ever uses a handle that is closed or
// reused; a resize after the console closed fails without touching it.
class ShellTerm final : public agent::Term {
 public:
  // log (may be null) gets a line when the exit code cannot be read; the code is then -1.
  ShellTerm(std::shared_ptr<ShellSystem> sys, std::shared_ptr<agent::Writer> log);
  ~ShellTerm() override;

  Error Close() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Resize(int cols, int rows) override;
  int Wait() override;
  Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace orvanta::winplat
