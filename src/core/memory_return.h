// Memory freed by large buffers goes back to the system soon after, instead of staying with
// the C library. The library gives threads arenas of their own (up to eight a core) and keeps
// what each arena's threads freed; with hundreds of handler threads, what one arena keeps is
// of little use to the others, so that the memory many large answers held at once stayed
// resident after they ended and the next burst added its own.
#pragma once

#include <cstddef>

namespace core {

// Counts `bytes` of a large buffer just freed. Once kFreedBeforeReturn have been freed since
// the last return, the calling thread hands the library's free pages back to the system
// (malloc_trim), unless another thread is doing so or did within kReturnIntervalMs.
// Call it from request threads, not from event loops: the return takes a few milliseconds.
void NoteFreedMemory(std::size_t bytes);

inline constexpr std::size_t kFreedBeforeReturn = std::size_t{16} << 20;
inline constexpr int kReturnIntervalMs = 100;

// How many times free pages have been handed back (for tests and benchmarks).
std::size_t FreedMemoryReturns();

}  // namespace core
