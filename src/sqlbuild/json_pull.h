#pragma once
// A forward reader over JSON text that decodes straight into the caller's structures, without
// building a document. It handles the common, well-formed text only: every method returns false
// where the text is not valid JSON or holds a form it leaves to a full parser ("\u" escapes,
// numbers out of range, nesting deeper than kMaxDepth). After a false the reader is spent and
// the caller falls back to the full parser, which also words the failure.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sqlbuild::json_pull {

class Reader {
 public:
  static constexpr int kMaxDepth = 64;

  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first character of the next token after white space; 0 at the end of the text.
  // Inlined everywhere: it is asked before every token, and most often no space comes first.
  [[gnu::always_inline]] char Peek() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]] {
      return *p_;
    }
    return PeekAfterSpace();
  }
  // Where reading stands: the first character not yet consumed. After Peek() it is the first
  // character of the next token, so that a caller can take a value's text as a view.
  const char* Position() const { return p_; }
  // True when only white space remains.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // Consumes a null when it comes next.
  [[gnu::always_inline]] bool ReadNull() { return Peek() == 'n' && ReadPeekedNull(); }
  bool ReadBool(bool& out);
  [[gnu::always_inline]] bool ReadString(std::string& out) {
    return Peek() == '"' && ReadPeekedString(out);
  }
  // A string as a view into the text, or into `scratch` when it holds escapes.
  bool ReadString(std::string_view& out, std::string& scratch);
  // An integer written without fraction or exponent that fits a signed 64-bit integer.
  bool ReadInt64(std::int64_t& out);
  // Any number, turned into a double exactly as the full parser does.
  bool ReadDouble(double& out);
  // Any value, checked but not kept.
  bool Skip();

  // The same for a token whose first character Peek() has just returned ('n', '"'): the caller
  // that has looked already saves the second look.
  [[gnu::always_inline]] bool ReadPeekedNull() { return Literal("null"); }
  [[gnu::always_inline]] bool ReadPeekedString(std::string& out) {
    std::string_view plain;
    if (ScanShortPlainString(plain)) [[likely]] {
      AssignShort(out, plain);
      return true;
    }
    return ReadStringOutOfLine(out);
  }

  // Calls a callback for each member of the object that comes next; the callback reads the
  // value and returns false to stop. Keys the caller knows are taken straight from the text:
  // known_key(text) looks at the sixteen bytes after a key's opening quote and, when they start
  // with one of its keys closed at once by `":`, sets `field` and returns the length of that run
  // (0 otherwise); on_known(field) follows. Any other key is read in full for on_member(key).
  template <class KnownKey, class OnKnown, class OnMember>
  bool ForEachMember(KnownKey&& known_key, OnKnown&& on_known, OnMember&& on_member) {
    if (!Enter('{')) return false;
    char c = Peek();
    if (c == '}') return Leave();
    std::string scratch;
    for (;;) {
      if (c != '"') return false;
      std::size_t field = 0;
      std::size_t length = end_ - p_ > 16 ? known_key(p_ + 1, field) : 0;
      if (length != 0) [[likely]] {
        p_ += length;
        PassSeparator();  // the colon, which closes the run
        if (!on_known(field)) return false;
      } else {
        std::string_view key;
        if (!ScanShortKey(key)) {
          if (!ReadString(key, scratch) || Peek() != ':') return false;
          PassSeparator();
        }
        if (!on_member(key)) return false;
      }
      // Members mostly follow one another as `, "`: one look passes the comma and the space.
      if (end_ - p_ >= 3 && std::memcmp(p_, ", \"", 3) == 0) [[likely]] {
        p_ += 2;
        c = '"';
        continue;
      }
      c = Peek();
      if (c == '}') return Leave();
      if (c != ',') return false;
      PassSeparator();
      c = Peek();
    }
  }

  // Calls on_item() for each item of the array that comes next; on_item reads the item.
  template <class OnItem>
  bool ForEachItem(OnItem&& on_item) {
    if (!Enter('[')) return false;
    if (Peek() == ']') return Leave();
    for (;;) {
      if (!on_item()) return false;
      char c = Peek();
      if (c == ']') return Leave();
      if (c != ',') return false;
      PassSeparator();
    }
  }

 private:
  // Passes the colon or comma at p_ and the one space that most writers put after it, so that
  // the next Peek finds its token at once.
  [[gnu::always_inline]] void PassSeparator() {
    ++p_;
    if (p_ != end_ && *p_ == ' ') ++p_;
  }
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Peek's way on when white space comes first (out of line: kept out of every caller). A line
  // break with its indentation is passed sixteen bytes at a time where SSE2 is there.
  [[gnu::noinline]] char PeekAfterSpace() {
#if defined(__SSE2__)
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i spaces =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
      auto others = static_cast<unsigned>(_mm_movemask_epi8(spaces)) ^ 0xFFFFu;
      if (others != 0) {
        p_ += std::countr_zero(others);
        return *p_;
      }
      p_ += 16;
    }
#endif
    SkipSpace();
    return p_ == end_ ? 0 : *p_;
  }
  [[gnu::always_inline]] bool Enter(char open) {
    if (Peek() != open || depth_ == kMaxDepth) return false;
    ++p_;
    ++depth_;
    return true;
  }
  bool Leave() {
    ++p_;
    --depth_;
    return true;
  }
  template <std::size_t N>
  [[gnu::always_inline]] bool Literal(const char (&word)[N]) {
    constexpr std::size_t size = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) {
      return false;
    }
    p_ += size;
    return true;
  }
  // Most strings in a rule group are short and plain. When the string whose opening quote is at
  // p_ ends within the next sixteen bytes and holds no byte that needs a closer look (escape,
  // control character, non-ASCII), reads it into `plain` as a view into the text; otherwise
  // reads nothing and returns false, for the general way to take it from the start.
  [[gnu::always_inline]] bool ScanShortPlainString(std::string_view& plain) {
#if defined(__SSE2__)
    const char* start = p_ + 1;
    if (end_ - start < 16) return false;
    // In a signed compare the bytes above 0x7F are negative, so "below 0x20" flags them too.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
    __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    auto flags = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (flags == 0) return false;
    const char* stop = start + std::countr_zero(flags);
    if (*stop != '"') return false;
    plain = std::string_view(start, static_cast<std::size_t>(stop - start));
    p_ = stop + 1;
    return true;
#else
    (void)plain;
    return false;
#endif
  }
  // ScanShortPlainString for a key, which also passes the colon when it follows at once, and
  // the space after it.
  [[gnu::always_inline]] bool ScanShortKey(std::string_view& key) {
    const char* start = p_;
    if (!ScanShortPlainString(key)) return false;
    // A key of fewer than fifteen bytes leaves its colon inside the sixteen scanned.
    if (key.size() < 15 && *p_ == ':') [[likely]] {
      PassSeparator();
      return true;
    }
    p_ = start;
    return false;
  }
  // Sets `out` to `text` of at most fifteen bytes: a few fixed-size moves instead of the call to
  // memcpy that the general assignment makes. Out of line with its callee inlined: once the room
  // is known to be there (a fresh string has fifteen bytes), the growing part of
  // resize_and_overwrite drops out and no registers need saving.
  [[gnu::flatten]] static void AssignShort(std::string& out, std::string_view text) {
    if (text.size() > out.capacity()) [[unlikely]] return AssignLonger(out, text);
    out.resize_and_overwrite(text.size(), [text](char* to, std::size_t size) {
      const char* from = text.data();
      if (size >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + size - 8, from + size - 8, 8);
      } else if (size >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + size - 4, from + size - 4, 4);
      } else if (size > 0) {
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
      }
      return size;
    });
  }
  [[gnu::noinline]] static void AssignLonger(std::string& out, std::string_view text) {
    out.assign(text);
  }
  // ReadString's way for strings the short scan does not settle, from the opening quote.
  [[gnu::noinline]] bool ReadStringOutOfLine(std::string& out);
  // Scans a number; `integral` tells whether it has neither fraction nor exponent.
  bool ScanNumber(std::string_view& text, bool& integral);
  // Scans a string after its opening quote up to the closing one; `escaped` tells whether the
  // contents need decoding.
  bool ScanString(std::string_view& raw, bool& escaped);
  // ScanString's way on from `p`, the first byte that is not plain (out of line: seldom taken).
  [[gnu::noinline]] bool ScanStringFrom(const char* p, std::string_view& raw, bool& escaped);
  static bool Unescape(std::string_view raw, std::string& out);
  bool SkipString();

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

}  // namespace sqlbuild::json_pull
