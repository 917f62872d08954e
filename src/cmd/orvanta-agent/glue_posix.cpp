/*
 * Provides the POSIX answers to the start-up's system questions. A blocked signal mask plus a
 * detached sigwait thread turns the first SIGINT or SIGTERM into a stop request. RestrictDllSearch
 * does nothing here.
 */
#include "cmd/orvanta-agent/glue.h"

#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <thread>

#include <climits>

namespace orvanta {

void RestrictDllSearch() {}

namespace startup {

std::string hostname() {
  char buf[256] = {};
  // Reading at most 255 bytes into a zeroed buffer keeps a terminating zero even when the name is
  // truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "onbekend";
  return buf;
}

std::string username() {
  const struct passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr || pw->pw_name == nullptr) return "onbekend";
  std::string name = pw->pw_name;
  // Anything up to the last backslash is dropped, leaving the bare account name.
  const size_t sep = name.find_last_of('\\');
  return sep == std::string::npos ? name : name.substr(sep + 1);
}

std::string osVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "onbekend";
  return std::string(u.sysname) + " " + u.release;
}

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so the returned length bounds the string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void StopOnSignals(std::stop_source stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop]() mutable {
    int sig = 0;
    // Only one signal is awaited; later ones stay blocked and pending.
    if (::sigwait(&set, &sig) == 0) stop.request_stop();
  }).detach();
}

}  // namespace startup
}  // namespace orvanta
