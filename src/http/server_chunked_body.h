#pragma once
// The decoder of a chunked request body. Chunk-size lines, chunk ends and trailer lines may
// end in CRLF or a bare LF (read alike); a CR not followed by LF is an error. Every byte of
// the body on the wire (sizes, extensions, chunk ends, trailers) counts against the limit,
// so that framing alone can never make a client's body unbounded. Trailer fields are read
// and dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::detail {

class ChunkedBody {
 public:
  enum class Step { kNeedMore, kDone, kBad, kTooLarge };

  explicit ChunkedBody(std::uint64_t wireLimit) : wireLimit_(wireLimit) {}

  // Takes bytes from the front of `in` (it erases what it used) and appends the chunk data
  // to `body`.
  Step Feed(std::string& in, std::string& body);

 private:
  enum class State { kSizeLine, kData, kDataEnd, kTrailer, kDone };

  // One line (without its end) from the front of `in`, or false when it is not complete.
  // Sets bad_ on a CR not followed by LF.
  bool TakeLine(std::string& in, std::size_t& pos, std::string_view& line);
  bool ParseSizeLine(std::string_view line);

  const std::uint64_t wireLimit_;
  std::uint64_t wireBytes_ = 0;
  State state_ = State::kSizeLine;
  std::uint64_t chunkLeft_ = 0;
  bool bad_ = false;
};

}  // namespace http::detail
