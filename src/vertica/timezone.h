#pragma once
// The time zone of a database session, for the values that carry no offset of their own
// (TIMESTAMP, TIME): a named zone of the system's zone database (/usr/share/zoneinfo, read
// through cctz) or a fixed offset. Each value gets the offset the zone has at that value, so
// a July and a January timestamp in a zone with daylight saving differ by an hour.
#include <cctz/time_zone.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vertica {

class SessionZone {
 public:
  SessionZone() = default;  // UTC
  // A fixed offset east of UTC. Implicit: wherever a zone is asked for, an offset will do.
  SessionZone(std::chrono::seconds fixedOffset) : fixed_(fixedOffset) {}

  // The zone the server names in its `timezone` setting: an IANA name ("Europe/Berlin"),
  // "UTC"/"GMT", an ISO offset ("+05:30", "-03", "+05:21:10"), or the POSIX form of a fixed
  // zone ("<+05:30>-05:30", whose offset is west of UTC). Nullopt for a name the system's
  // zone database does not know.
  static std::optional<SessionZone> FromName(std::string_view name);

  // The offset at a wall-clock time, given as seconds since 1970-01-01 00:00 on that clock.
  // A wall-clock time that a transition skips (the gap when clocks go forward) or repeats
  // (the overlap when they go back) gets the earlier offset, the one in force before the
  // transition; every other time has exactly one.
  std::chrono::seconds OffsetAtLocal(std::int64_t localSeconds) const {
    if (!named_) return fixed_;
    for (const Span& s : cache_) {
      if (localSeconds >= s.from && localSeconds < s.to) return s.offset;
    }
    return LookUp(localSeconds);
  }

  // The offset in force at an instant.
  std::chrono::seconds OffsetAt(std::chrono::sys_seconds instant) const;

  bool Named() const { return named_; }
  // The zone's name as given to FromName; empty for a plain offset.
  const std::string& Name() const { return name_; }

 private:
  // Wall-clock times [from, to) that all have `offset` and no other.
  struct Span {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::chrono::seconds offset{0};
  };

  std::chrono::seconds LookUp(std::int64_t localSeconds) const;

  std::chrono::seconds fixed_{0};
  bool named_ = false;
  cctz::time_zone zone_;
  std::string name_;
  // The last few spans looked up: rows of one result mostly share a few of them, and a
  // lookup in the zone's transition table costs far more than these comparisons.
  mutable std::array<Span, 4> cache_{};
  mutable std::size_t nextSlot_ = 0;
};

}  // namespace vertica
