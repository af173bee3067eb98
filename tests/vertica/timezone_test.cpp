// Session time zones over the system's zone database (tzdata): offsets at each wall-clock
// time, the earlier offset in gaps and overlaps, fixed zones, and names that are refused.
#include "vertica/timezone.h"

#include <gtest/gtest.h>

#include "vertica/types.h"

namespace vertica {
namespace {

using namespace std::chrono;

// Seconds since 1970-01-01 00:00 on a wall clock.
std::int64_t Local(sys_days day, seconds timeOfDay = seconds(0)) {
  return duration_cast<seconds>(day.time_since_epoch()).count() + timeOfDay.count();
}

TEST(SessionZone, OffsetAtEachWallClockTime) {
  struct Case {
    const char* zone;
    sys_days day;
    seconds timeOfDay;
    seconds want;
  } cases[] = {
      {"Europe/Berlin", 2024y / 7 / 1, hours(12), hours(2)},
      {"Europe/Berlin", 2024y / 1 / 15, hours(12), hours(1)},
      // Clocks go forward at 02:00: 02:30 does not exist and gets the offset before (+01).
      {"Europe/Berlin", 2024y / 3 / 31, hours(2) + minutes(30), hours(1)},
      {"Europe/Berlin", 2024y / 3 / 31, hours(3), hours(2)},
      // Clocks go back at 03:00: 02:30 happens twice and gets the earlier offset (+02).
      {"Europe/Berlin", 2024y / 10 / 27, hours(2) + minutes(30), hours(2)},
      {"Europe/Berlin", 2024y / 10 / 27, hours(3), hours(1)},
      // Local mean time before standard time: an offset with seconds.
      {"Europe/Berlin", 1890y / 1 / 1, hours(12), minutes(53) + seconds(28)},
      {"Asia/Kolkata", 1900y / 1 / 1, seconds(0), hours(5) + minutes(21) + seconds(10)},
      // Far in the future the zone's rule still applies.
      {"Europe/Berlin", 2500y / 7 / 1, hours(12), hours(2)},
      {"Europe/Berlin", 2500y / 12 / 1, hours(12), hours(1)},
      {"America/New_York", 2024y / 3 / 10, hours(2) + minutes(30), -hours(5)},
      {"America/New_York", 2024y / 11 / 3, hours(1) + minutes(30), -hours(4)},
      {"America/New_York", 2024y / 7 / 4, seconds(0), -hours(4)},
      {"Australia/Lord_Howe", 2024y / 1 / 1, seconds(0), hours(11)},
      {"Australia/Lord_Howe", 2024y / 7 / 1, seconds(0), hours(10) + minutes(30)},
      {"UTC", 2024y / 7 / 1, seconds(0), seconds(0)},
      {"+05:30", 2024y / 7 / 1, seconds(0), hours(5) + minutes(30)},
      {"-03", 1900y / 1 / 1, seconds(0), -hours(3)},
      {"+05:21:10", 2024y / 7 / 1, seconds(0), hours(5) + minutes(21) + seconds(10)},
      // The POSIX form counts west of UTC.
      {"<+05:30>-05:30", 2024y / 7 / 1, seconds(0), hours(5) + minutes(30)},
      {"<-03>+03", 2024y / 7 / 1, seconds(0), -hours(3)},
      {"<-03>3", 2024y / 7 / 1, seconds(0), -hours(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(Local(c.day, c.timeOfDay)));
    auto zone = SessionZone::FromName(c.zone);
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->OffsetAtLocal(Local(c.day, c.timeOfDay)), c.want);
  }
}

// The zone keeps the spans it has looked up: walking across transitions in both directions,
// a zone that has seen other times answers as a fresh one does.
TEST(SessionZone, RememberedSpansAnswerAsAFreshLookUp) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(name);
    auto walked = SessionZone::FromName(name);
    ASSERT_TRUE(walked.has_value());
    const std::int64_t spring = Local(2024y / 3 / 1), autumn = Local(2024y / 10 / 1);
    std::vector<std::int64_t> times;
    // Every 10 minutes for 45 days from each start, interleaved so that spans alternate.
    for (std::int64_t step = 0; step < 45 * 144; ++step) {
      times.push_back(spring + step * 600);
      times.push_back(autumn + step * 600);
      times.push_back(Local(1890y / 1 / 1) + step * 3600);
    }
    const std::vector<std::int64_t> forth = times;
    times.insert(times.end(), forth.rbegin(), forth.rend());  // and back again
    for (std::int64_t t : times) {
      auto fresh = SessionZone::FromName(name);
      ASSERT_EQ(walked->OffsetAtLocal(t), fresh->OffsetAtLocal(t)) << t;
    }
  }
}

TEST(SessionZone, NamesThatAreRefused) {
  for (const char* name :
       {"Mars/Olympus_Mons", "", "/etc/passwd", "../../../../etc/passwd", "Europe/Berlin\n",
        "libc:Europe/Berlin", "+25:00", "+05:x", "<+05", "<+05>-05<+04>", "CET CEST"}) {
    EXPECT_FALSE(SessionZone::FromName(name).has_value()) << name;
  }
}

// A TIMESTAMP read in a named zone gets the zone's offset at that time; TIMESTAMPTZ keeps its
// own.
TEST(SessionZone, DecodedTimestampsTakeTheOffsetOfTheirTime) {
  auto berlin = SessionZone::FromName("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  struct Case {
    std::uint32_t oid;
    const char* text;
    sys_days day;
    seconds timeOfDay;
    seconds offset;
  } cases[] = {
      {types::oid::kTimestamp, "2024-07-01 12:00:00", 2024y / 7 / 1, hours(12), hours(2)},
      {types::oid::kTimestamp, "2024-01-01 12:00:00", 2024y / 1 / 1, hours(12), hours(1)},
      {types::oid::kTimestamp, "2024-03-31 02:30:00", 2024y / 3 / 31, hours(2) + minutes(30),
       hours(1)},
      {types::oid::kTimestamp, "1890-01-01 12:00:00", 1890y / 1 / 1, hours(12),
       minutes(53) + seconds(28)},
      {types::oid::kTimestampTz, "2024-01-01 12:00:00+05", 2024y / 1 / 1, hours(12), hours(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = types::DecodeText(c.oid, c.text, *berlin);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const auto* dt = got->As<sql::DateTime>();
    ASSERT_NE(dt, nullptr);
    EXPECT_EQ(dt->offset, c.offset);
    EXPECT_EQ(dt->utc, c.day + c.timeOfDay - c.offset);
  }
}

}  // namespace
}  // namespace vertica
