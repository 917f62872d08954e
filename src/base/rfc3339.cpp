/*
 * Converts between RFC 3339 UTC text and UtcTime through day counts. ParseUTC checks the
 * fixed-width fields and the calendar, turns the date into days since 1970 with DaysFromCivil and
 * adds the time of day. FormatUTC splits the seconds into days and a remainder by floor division,
 * turns the days back into a date with CivilFromDays and prints the fraction without trailing
 * zeros. ToUtc floors a clock time into seconds and nanoseconds the same way.
 */
#include "base/rfc3339.h"

#include <cstdio>

namespace orvanta {

// Howard Hinnant's civil-date algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls last; for 1970-03-01, y stays 1970, era is
  // 4, yoe 370, doy 0 and doe 135139, giving 584388 + 135139 - 719468 = 59.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// For z=0: z becomes 719468, era is 4, doe 135080, yoe 369, doy 306 and mp 10, so d is 1, m is 1
// and y is 369 + 1600 + 1 = 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

unsigned DaysIn(int month, int year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 and 2000 get 29 days in February, 1900 and 2023 get 28.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::optional<UtcTime> ParseUTC(std::string_view s) {
  if (s.empty() || s.back() != 'Z') return std::nullopt;
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  int32_t nsec = 0;
  size_t i = 19;
  // Index 19 exists because the text is at least 20 long. Each fraction digit is weighted by
  // scale, so ".5" gives 500000000; digits past the ninth are read but not added.
  if (s[i] == '.') {
    ++i;
    const size_t start = i;
    int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // Only the final 'Z' may follow the seconds or fraction, so "...00ZZ" is refused here.
  if (i != s.size() - 1) return std::nullopt;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return UtcTime{days * 86400 + hour * 3600 + minute * 60 + second, nsec};
}

std::string FormatUTC(UtcTime t) {
  int64_t days = t.sec / 86400;
  int64_t rem = t.sec % 86400;
  // Floor division for times before 1970: sec -1 gives days 0 and rem -1, which become days -1 and
  // rem 86399, printed as 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nsec));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

UtcTime ToUtc(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return UtcTime{sec, static_cast<int32_t>(rem)};
}

}  // namespace orvanta
