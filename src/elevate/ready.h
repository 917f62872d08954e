#pragma once
// The LocalSystem agent's readiness signal: a named event that "verhoog" creates (only
// LocalSystem and the administrators may open it) and that the agent sets once it runs.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "elevate/win.h"

namespace orvanta::elevate {

std::wstring ReadyEventName(std::string_view id);

class ReadyEvent {
 public:
  // A new event; an event of that name that exists already is refused (someone else
  // made it, and could set it).
  static Result<ReadyEvent> Create(std::string_view id);
  HANDLE get() const { return h_.get(); }

 private:
  win::Handle h_;
};

}  // namespace orvanta::elevate
