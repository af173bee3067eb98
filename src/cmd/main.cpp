#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "cmd/commands.h"

namespace {

// Whether the environment already tells the C library this threshold (its own variable, or
// GLIBC_TUNABLES naming it), in which case the operator's value stands.
bool SetByEnvironment(const char* variable, const char* tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

// glibc starts by mapping blocks of 128 KiB and more on their own, and raises that limit to
// the largest such block freed (up to 32 MiB), and the limit for giving back the top of an
// arena with it (to twice as much). Large answer texts soon raise both, and then each of the
// arenas of a thousand handler threads kept up to 8 MiB at its top that it never gave back
// (about 120 MiB with a thousand load-data clients that read nothing). Fixed thresholds map
// blocks of 4 MiB and more on their own (they go back to the system when freed) and give
// back an arena's top past 4 MiB: above the two chunks a bulk load of 10,000-row chunks keeps
// in use, so that its throughput stays as it was.
void SetMemoryThresholds() {
  if (!SetByEnvironment("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
  }
  if (!SetByEnvironment("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  SetMemoryThresholds();
  return cmd::Main(argc, argv);
}
