/*
 * Hands the raw input to the descriptor parser as text and discards the result, so only a crash or
 * sanitizer report fails a run.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trust/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)orvanta::trust::ParseDescriptor(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
