#pragma once
// What every decoded record must survive: writing it and reading the text back strictly
// gives a record that writes the same text.

#include <cstdlib>
#include <string>

#include "json/json.h"

namespace orvanta::fuzz {

template <class T>
void CheckRoundTrip(const T& rec) {
  auto text = json::Encode(rec);
  if (!text) return;  // only a number that JSON cannot carry fails
  T back;
  if (json::DecodeStrict(*text, back)) std::abort();
  auto again = json::Encode(back);
  if (!again || *again != *text) std::abort();
}

// The same for a list written and read as a top-level JSON list.
template <class L>
void CheckArrayRoundTrip(const L& list) {
  auto text = json::Encode(list);
  if (!text) return;
  L back;
  if (json::DecodeStrictArray(*text, back)) std::abort();
  auto again = json::Encode(back);
  if (!again || *again != *text) std::abort();
}

}  // namespace orvanta::fuzz
