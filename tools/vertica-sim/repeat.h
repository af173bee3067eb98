#pragma once
// The `/*sim:repeat=N*/` directive: a result's DataRows are read once from PostgreSQL, kept in
// memory as wire messages, and sent N times in a row before the one CommandComplete. It lets
// benchmarks read rows faster than PostgreSQL can produce them.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "errors.h"
#include "wire.h"

namespace vsim {

// The most DataRow bytes one result may keep for repeating; past it the statement fails.
inline constexpr size_t kRepeatKeepLimit = size_t{256} << 20;

class RowRepeat {
 public:
  // `times` copies of every result; 0 and 1 mean the rows are streamed as they come.
  explicit RowRepeat(long long times) : times_(times) {}

  bool active() const { return times_ > 1; }

  // Moves the messages `out` holds from byte `from` on (one DataRow) into the kept rows.
  // False once the kept rows would pass kRepeatKeepLimit; the row is then dropped.
  bool Keep(MessageWriter& out, size_t from);

  // Sends the kept rows `times` times through `write`, about `batch` bytes per call, and
  // forgets them. `stop` is asked between batches; true ends the replay early (false returned).
  bool Replay(const std::function<void(std::string_view)>& write,
              const std::function<bool()>& stop, size_t batch);

 private:
  long long times_;
  std::string kept_;
};

// The error a statement whose result is too large to keep gets.
VerticaError RepeatTooLarge();

}  // namespace vsim
