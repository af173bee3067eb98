// How a connection follows its session's time zone.
#include "vertica/connection.h"

namespace vertica {

// The server names the session's zone in a `timezone` status at login and again whenever the
// session changes it (SET TIME ZONE), also in the middle of a statement's results: values read
// after it are in the new zone. A name the zone database does not know falls back to the
// offset the session showed at login.
void Connection::TrackTimeZone(std::string_view name) {
  if (auto zone = SessionZone::FromName(name)) {
    zone_ = *zone;
    zoneKnown_ = true;
    return;
  }
  zone_ = SessionZone(sessionOffset_);
  zoneKnown_ = false;
}

}  // namespace vertica
