/*
 * Turns instants into RFC 3339 text and back, and supplies the real and the settable clock. The
 * three public formatters pass a digit count to one shared routine, which splits the instant into
 * whole seconds and nanoseconds, shifts the seconds by the zone offset and prints the parts. The
 * parser walks the text with a single cursor, checks ranges once the syntax holds, then undoes the
 * offset. Both directions special-case Time{}, so an unset time survives the round trip.
 */
#include "base/clock.h"

#include <time.h>

#include <cstdio>

#include "base/format.h"

namespace truvel {

namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};

// The local zone's offset from UTC at `sec`, in seconds.
int64_t localOffset(int64_t sec) {
  time_t t = time_t(sec);
  struct tm tm;
  // On failure the offset counts as zero, so the time is written as UTC with a Z.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// `digits` fraction digits: 0 means "nanoseconds, trailing zeros trimmed".
std::string format(Time t, Zone zone, int digits) {
  using namespace std::chrono;
  // Time{} equals the Unix epoch, so that exact instant takes this form too, whatever the zone.
  if (t == Time{}) {
    // "No time" is written as Go's zero time, which reads back as Time{}.
    std::string out = "0001-01-01T00:00:00";
    if (digits > 0) out += "." + std::string(size_t(digits), '0');
    return out + "Z";
  }
  // Rounding down, not toward zero, keeps nanos in 0 to 999999999 before 1970: -1 ns gives second
  // -1 and nanos 999999999.
  auto secs = floor<seconds>(t);
  int64_t nanos = (t - secs).count();
  int64_t offset =
      zone == Zone::kUTC ? 0 : localOffset(secs.time_since_epoch().count());
  // The offset is whole seconds, so shifting the date and clock fields leaves nanos valid.
  auto wall = secs + seconds(offset);
  auto days = floor<std::chrono::days>(wall);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{wall - days};
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                   int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                   int(hms.hours().count()), int(hms.minutes().count()),
                   int(hms.seconds().count()));
  std::string out(buf, size_t(n));
  if (digits < 0) {
    // whole seconds
  } else if (digits == 0) {
    if (nanos != 0) {
      snprintf(buf, sizeof buf, ".%09lld", (long long)nanos);
      // The trim stops before the point because nanos is nonzero: 120000000 becomes ".120000000",
      // then ".12".
      std::string frac(buf);
      while (frac.back() == '0') frac.pop_back();
      out += frac;
    }
  } else {
    snprintf(buf, sizeof buf, ".%09lld", (long long)nanos);
    // Copies the point and the leading digits, which truncates: 999999999 with three digits gives
    // ".999".
    out.append(buf, size_t(1 + digits));
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken out before splitting, so both fields print positive: -10800 seconds is
    // -180 minutes, written -03:00.
    int64_t m = offset / 60;
    char sign = m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, (long long)(m / 60),
             (long long)(m % 60));
    out += buf;
  }
  return out;
}

}  // namespace

const Clock& SystemClock() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const RealClock* clock = new RealClock;
  return *clock;
}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> l(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  // The read and the write share one lock, so concurrent advances are not lost.
  now_ += d;
}

std::string FormatRFC3339Nano(Time t, Zone zone) { return format(t, zone, 0); }
std::string FormatRFC3339Milli(Time t, Zone zone) { return format(t, zone, 3); }
std::string FormatRFC3339(Time t, Zone zone) { return format(t, zone, -1); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) -> Result<Time> {
    return Fail(Errorf("parsing time %q: %s", s, why));
  };
  size_t i = 0;
  // Reads exactly n digits.
  auto num = [&](size_t n, int* out) {
    // On failure the cursor and the output stay as they were.
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    *out = v;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, &year) || !lit('-') || !num(2, &month) || !lit('-') ||
      !num(2, &day) || !lit('T') || !num(2, &hour) || !lit(':') ||
      !num(2, &minute) || !lit(':') || !num(2, &second)) {
    return bad("want 2006-01-02T15:04:05Z07:00");
  }
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    // The first digit is worth 100000000 ns and each next one a tenth of that, so ".5" gives
    // 500000000. After nine digits scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad("want digits after the decimal point");
  }
  int64_t offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int oh, om;
    if (!num(2, &oh) || !lit(':') || !num(2, &om)) {
      return bad("want a zone of Z or +hh:mm");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // "+05:30" gives 19800, "-03:00" gives -10800; subtracting it later yields UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("want a zone of Z or +hh:mm");
  }
  if (i != s.size()) return bad("extra text after the time");
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year),
                     std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  // Checks the month and the day against the calendar, so February 29 passes in leap years alone.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  // Must come before the year check, which would reject year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 &&
      second == 0 && nanos == 0 && offset == 0) {
    return Time{};
  }
  // Time holds about 292 years either side of 1970. The instant, offset
  // applied, must lie in the years 1678 to 2261 (UTC), so that it can be
  // written in any zone (offsets are under a day) and read back here.
  if (year < 1677 || year > 2262) return bad("year out of range");
  // Computed in seconds, which cannot overflow here; nanoseconds come in after the exact range
  // check. Years 1677 and 2262 get this far because an offset can carry them into range.
  sys_seconds secs = sys_days(ymd) + hours(hour) + minutes(minute) +
                     seconds(second) - seconds(offset);
  constexpr sys_seconds kFirst = sys_days(std::chrono::year(1678) / 1 / 1);
  constexpr sys_seconds kEnd = sys_days(std::chrono::year(2262) / 1 / 1);
  if (secs < kFirst || secs >= kEnd) return bad("year out of range");
  return Time(secs.time_since_epoch() + nanoseconds(nanos));
}

}  // namespace truvel
