#include "vertica/timezone.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "vertica/types.h"

namespace vertica {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The POSIX form PostgreSQL-style servers report for a fixed zone set by an interval:
// "<+05:30>-05:30" (the name in angle brackets, then the offset WEST of UTC, the sign
// optional). Only the fixed form: a rule with daylight saving after it is not taken.
std::optional<std::chrono::seconds> PosixFixedOffset(std::string_view name) {
  if (!name.starts_with('<')) return std::nullopt;
  const auto close = name.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(close + 1);
  int sign = 1;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    sign = rest.front() == '-' ? -1 : 1;
    rest.remove_prefix(1);
  }
  long long parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 2 && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
      parts[i] = parts[i] * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
    if (rest.empty()) break;
    if (rest.front() != ':' || i == 2) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (!rest.empty() || parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  // West of UTC in POSIX, east in everything else here.
  return std::chrono::seconds(-sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]));
}

// A zone name is a path under the zone database: letters, digits and "_-+/" only, relative,
// no "..". The name comes from the server, and the zone library would open any file it names.
bool PlausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '/' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' ||
           c == '/';
  });
}

// The zone database the zone library reads: $TZDIR, else the system's.
bool ZoneFileExists(std::string_view name) {
  const char* dir = std::getenv("TZDIR");
  std::filesystem::path path = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  std::error_code ignored;
  return std::filesystem::is_regular_file(path / name, ignored);
}

const cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

// Offsets of real zones stay within +-16 hours; anything beyond is no zone.
bool PlausibleOffset(std::chrono::seconds offset) {
  return offset < std::chrono::hours(16) && offset > -std::chrono::hours(16);
}

}  // namespace

std::optional<SessionZone> SessionZone::FromName(std::string_view name) {
  if (name.starts_with('+') || name.starts_with('-')) {
    auto offset = types::ParseOffset(name);
    if (!offset || !PlausibleOffset(*offset)) return std::nullopt;
    return SessionZone(*offset);
  }
  if (name.starts_with('<')) {
    auto offset = PosixFixedOffset(name);
    if (!offset || !PlausibleOffset(*offset)) return std::nullopt;
    return SessionZone(*offset);
  }
  SessionZone zone;
  // Without a zone database UTC is still UTC.
  const bool utc = EqualsIgnoringCase(name, "UTC") || EqualsIgnoringCase(name, "GMT");
  // Only a zone file that exists is handed to the zone library: it keeps every name it was
  // asked for, also the ones it could not load, and the names come from the server.
  if (!PlausibleZoneName(name) || !ZoneFileExists(name)) {
    if (utc) return zone;
    return std::nullopt;
  }
  if (!cctz::load_time_zone(std::string(name), &zone.zone_)) {
    if (utc) return zone;
    return std::nullopt;
  }
  zone.named_ = true;
  zone.name_ = std::string(name);
  return zone;
}

std::chrono::seconds SessionZone::OffsetAt(std::chrono::sys_seconds instant) const {
  if (!named_) return fixed_;
  return std::chrono::seconds(zone_.lookup(instant).offset);
}

std::chrono::seconds SessionZone::LookUp(std::int64_t localSeconds) const {
  const cctz::civil_second civil = kEpoch + localSeconds;
  const auto found = zone_.lookup(civil);
  // `pre` reads the wall clock with the offset in force before a transition: for a time in a
  // gap or an overlap that is the earlier offset, for any other time the only one.
  const std::chrono::seconds offset(localSeconds - found.pre.time_since_epoch().count());
  if (found.kind != cctz::time_zone::civil_lookup::UNIQUE) return offset;

  // The wall-clock times around this one that share its offset: from the later clock reading
  // of the transition before it to the earlier one of the transition after it, so that no
  // gap or overlap falls inside.
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
  cctz::time_zone::civil_transition t;
  if (zone_.prev_transition(found.pre + cctz::seconds(1), &t)) {
    from = std::max(t.from - kEpoch, t.to - kEpoch);
  }
  if (zone_.next_transition(found.pre, &t)) to = std::min(t.from - kEpoch, t.to - kEpoch);
  if (from <= localSeconds && localSeconds < to) {
    cache_[nextSlot_] = Span{from, to, offset};
    nextSlot_ = (nextSlot_ + 1) % cache_.size();
  }
  return offset;
}

}  // namespace vertica
