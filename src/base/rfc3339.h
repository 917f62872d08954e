#pragma once
// RFC 3339 timestamps in UTC ("2024-05-01T10:00:00Z", optionally with a fraction of a
// second). Seconds and nanoseconds are kept apart: years up to 9999 do not fit in 64-bit
// nanoseconds.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace orvanta {

struct UtcTime {
  int64_t sec = 0;   // seconds since 1970-01-01T00:00:00Z (negative before)
  int32_t nsec = 0;  // 0..999,999,999
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// Reads a UTC timestamp: nothing when the text is empty, does not end in an upper-case
// "Z" or is not an RFC 3339 date-time (four-digit year, real calendar date, hours 0-23,
// minutes and seconds 0-59, an optional "." and digits for the fraction).
std::optional<UtcTime> ParseUTC(std::string_view text);

// Writes "YYYY-MM-DDTHH:MM:SSZ", with a fraction of up to nine digits (trailing zeros
// dropped) when nsec is not 0.
std::string FormatUTC(UtcTime t);

// t as a UTC timestamp (seconds and nanoseconds).
UtcTime ToUtc(WallTime t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

}  // namespace orvanta
