#include <malloc.h>

#include <cstdlib>

#include "cmd/commands.h"

int main(int argc, char** argv) {
  // glibc gives threads arenas of their own, up to eight a core, and each keeps what its
  // threads freed. With a thousand handler threads holding answers for clients that read
  // nothing, that retained memory was most of the process; four arenas keep the throughput
  // of eight loads at once. MALLOC_ARENA_MAX in the environment still decides where set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
  return cmd::Main(argc, argv);
}
