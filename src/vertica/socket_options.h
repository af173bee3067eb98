#pragma once
// Options every database socket gets right after it connects.
#include <chrono>

namespace vertica {

// TCP keep-alive on an idle link: the first probe after this long without traffic, then one
// every kKeepAliveInterval; kKeepAliveProbes unanswered probes end the connection. A dead
// peer or a cut path under a waiting read is noticed within about two minutes, while a slow
// query on a living server answers the probes and is never affected.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{20};
inline constexpr int kKeepAliveProbes = 3;

// No Nagle delay (requests are written whole) and the keep-alive above. Failures are ignored:
// the connection works without them.
void ConfigureDatabaseSocket(int fd);

}  // namespace vertica
