/*
 * Links a child scope to its parent's token so that a stop on the parent is forwarded into the
 * child's own source; this happens at once when the parent has already stopped.
 */
#include "base/cancel.h"

namespace orvanta {

CancelScope::CancelScope(std::stop_token parent) { link_.emplace(std::move(parent), Forward{source_}); }

}  // namespace orvanta
