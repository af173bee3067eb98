/*
 * Decodes a chunked request body incrementally, from whatever bytes have arrived so far. Feed runs
 * a state machine over the input: size line, data, the line end after the data, and, after a chunk
 * of size zero, the trailer. Its state, the bytes left in the current chunk and the count of wire
 * bytes persist between calls, so a body may be split at any byte. Consumed input is erased from
 * the caller's buffer, and an incomplete line stays there for the next call.
 */
#include "http/server_chunked_body.h"

#include <algorithm>

#include "http/server_body_budget.h"

namespace http::detail {

// False means either an incomplete line or a malformed one, and bad_ tells them apart; pos moves
// only on success. The returned view points into `in`, so it must be used before Feed erases the
// consumed bytes.
bool ChunkedBody::TakeLine(std::string& in, std::size_t& pos, std::string_view& line) {
  std::size_t lf = in.find('\n', pos);
  std::size_t end = lf == std::string::npos ? in.size() : lf;
  std::size_t cr = in.find('\r', pos);
  if (cr != std::string::npos && cr < end && cr + 1 != lf) {
    // A CR in the line, or one at the end of what arrived with its LF still to come.
    if (!(cr + 1 == in.size() && lf == std::string::npos)) bad_ = true;
    return false;
  }
  if (lf == std::string::npos) return false;
  std::size_t lineEnd = lf > pos && in[lf - 1] == '\r' ? lf - 1 : lf;
  line = std::string_view(in).substr(pos, lineEnd - pos);
  pos = lf + 1;
  return true;
}

bool ChunkedBody::ParseSizeLine(std::string_view line) {
  std::size_t i = 0;
  std::uint64_t size = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) break;
    // Another digit would shift bits out of the top, so the size is refused instead of wrapping to
    // a small one. "1a" gives 1, then 1 * 16 + 10 = 26.
    if (size > (UINT64_MAX >> 4)) return false;
    size = size << 4 | static_cast<std::uint64_t>(digit);
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Chunk extensions (";name=value") are read and ignored; anything else is an error.
  if (i < line.size() && line[i] != ';') return false;
  chunkLeft_ = size;
  return true;
}

ChunkedBody::Step ChunkedBody::Feed(std::string& in, std::string& body) {
  std::size_t pos = 0;
  auto finish = [&](Step step) {
    // Framing counts as well as data: "4\r\nWiki\r\n0\r\n\r\n" adds 14 bytes for a body of 4.
    wireBytes_ += pos;
    in.erase(0, pos);
    if (step != Step::kNeedMore) return step;  // after kDone, `in` holds the next request
    // What waits unparsed counts too: a size line or trailer that never ends is bounded.
    if (wireBytes_ + in.size() > wireLimit_) return Step::kTooLarge;
    return step;
  };
  while (true) {
    if (wireBytes_ + pos > wireLimit_) return finish(Step::kTooLarge);
    std::string_view line;
    switch (state_) {
      case State::kSizeLine:
        if (!TakeLine(in, pos, line)) return finish(bad_ ? Step::kBad : Step::kNeedMore);
        if (!ParseSizeLine(line)) return finish(Step::kBad);
        state_ = chunkLeft_ == 0 ? State::kTrailer : State::kData;
        // Refused on the announced size, before any of the chunk's data is appended.
        if (chunkLeft_ > wireLimit_) return finish(Step::kTooLarge);
        break;
      case State::kData: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, in.size() - pos));
        // chunkLeft_ is above zero in this state, so nothing to take means the input has run out.
        if (take == 0) return finish(Step::kNeedMore);
        AppendBodyBytes(body, std::string_view(in).substr(pos, take));
        pos += take;
        chunkLeft_ -= take;
        if (chunkLeft_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        if (!TakeLine(in, pos, line)) return finish(bad_ ? Step::kBad : Step::kNeedMore);
        if (!line.empty()) return finish(Step::kBad);
        state_ = State::kSizeLine;
        break;
      // Trailer lines are dropped; the first empty one ends the body.
      case State::kTrailer:
        if (!TakeLine(in, pos, line)) return finish(bad_ ? Step::kBad : Step::kNeedMore);
        if (line.empty()) {
          state_ = State::kDone;
          return finish(Step::kDone);
        }
        break;
      case State::kDone:
        return finish(Step::kDone);
    }
  }
}

}  // namespace http::detail
