#include "repeat.h"

#include <algorithm>

namespace vsim {

bool RowRepeat::Keep(MessageWriter& out, size_t from) {
  std::string_view row = std::string_view(out.buffer()).substr(from);
  bool fits = kept_.size() + row.size() <= kRepeatKeepLimit;
  if (fits) kept_.append(row);
  out.Truncate(from);
  return fits;
}

bool RowRepeat::Replay(const std::function<void(std::string_view)>& write,
                       const std::function<bool()>& stop, size_t batch) {
  std::string kept = std::move(kept_);
  kept_.clear();
  if (kept.empty()) return true;
  batch = std::max<size_t>(batch, 1);
  // A small result goes out several copies per write, a large one a slice at a time (the
  // stream may be cut at any byte: a client reads messages, not writes).
  long long per_block = std::max<long long>(1, static_cast<long long>(batch / kept.size()));
  std::string block;
  block.reserve(kept.size() * static_cast<size_t>(std::min(per_block, times_)));
  for (long long i = 0; i < std::min(per_block, times_); ++i) block.append(kept);
  for (long long sent = 0; sent < times_; sent += per_block) {
    long long copies = std::min(per_block, times_ - sent);
    std::string_view bytes = std::string_view(block).substr(0, kept.size() * copies);
    for (size_t pos = 0; pos < bytes.size(); pos += batch) {
      if (stop()) return false;
      write(bytes.substr(pos, batch));
    }
  }
  return true;
}

VerticaError RepeatTooLarge() {
  VerticaError e;
  e.severity = "ERROR";
  e.sqlstate = "54000";  // program limit exceeded
  e.message = "Result too large to repeat: its rows pass the " +
              std::to_string(kRepeatKeepLimit >> 20) +
              " MiB the server keeps for /*sim:repeat=N*/";
  e.hint = "Select fewer rows or narrower columns, or leave out the repeat directive";
  return e;
}

}  // namespace vsim
