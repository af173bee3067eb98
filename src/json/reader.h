#pragma once
// A forward (pull) reader over JSON text: the callers decode straight into their records as the
// text is read, without building a document. It reads all of JSON: "\u" escapes (a lone
// surrogate reads as U+FFFD), invalid UTF-8 inside strings (each bad byte reads as U+FFFD), any
// number form. Nesting is limited to kMaxDepth levels, and nothing here recurses, so no input
// can exhaust the stack.
//
// Every method returns false on a failure and leaves the reason in Error(): "unexpected EOF"
// when the text ends inside a value, "json: parse error at line L, column C: ..." for a syntax
// error, "json: nesting deeper than 512 levels". After a failure the reader is spent.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

class Reader {
 public:
  // Far beyond any real request (a rule group's filter tree is a few levels deep), and shallow
  // enough that the decoders, which recurse once per level of their own records, stay within a
  // small part of a thread's stack.
  static constexpr int kMaxDepth = 512;

  // A UTF-8 byte order mark before the text is passed over, as the platform's clients may send
  // one.
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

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
  // Open objects and arrays around the reading position.
  int Depth() const { return depth_; }

  // Succeeds when only white space remains; otherwise fails as a syntax error.
  bool ExpectEnd();
  // After a value inside open containers: reads the rest of each of them, checking the text
  // but keeping nothing, so that a decoder that stopped early still learns whether the whole
  // text is JSON. Then ExpectEnd().
  bool SkipRest();

  // Consumes a null when it comes next (false without a failure otherwise).
  [[gnu::always_inline]] bool ReadNull() { return Peek() == 'n' && ReadPeekedNull(); }
  // A true or false that comes next (Peek() gave 't' or 'f').
  bool ReadBool(bool& out);
  [[gnu::always_inline]] bool ReadString(std::string& out) {
    if (Peek() != '"') return Fail("looking for the beginning of a string");
    return ReadPeekedString(out);
  }
  // A string as a view into the text, or into `scratch` when it needed decoding.
  bool ReadString(std::string_view& out, std::string& scratch);
  // The text of a number that comes next, checked against the JSON grammar; `integral` tells
  // whether it has neither fraction nor exponent.
  bool ReadNumberText(std::string_view& text, bool& integral);
  // Any value, checked but not kept (without recursion: the depth is bounded by kMaxDepth).
  bool Skip();
  // Any value's text, checked: from its first character to the end of its last.
  bool SkipTaking(std::string_view& text);

  // The same for a token whose first character Peek() has just returned ('n', '"'): the caller
  // that has looked already saves the second look.
  [[gnu::always_inline]] bool ReadPeekedNull() {
    return Literal("null") || Fail("invalid literal");
  }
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
      if (c != '"') return Fail("looking for the beginning of an object key");
      std::size_t field = 0;
      std::size_t length = end_ - p_ > 16 ? known_key(p_ + 1, field) : 0;
      if (length != 0) [[likely]] {
        p_ += length;
        PassSeparator();  // the colon, which closes the run
        if (!on_known(field)) return false;
      } else {
        std::string_view key;
        if (!ScanShortKey(key)) {
          if (!ReadString(key, scratch)) return false;
          if (Peek() != ':') return Fail("after an object key");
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
      if (c != ',') return Fail("after an object member");
      PassSeparator();
      c = Peek();
    }
  }
  // The same with every key read in full.
  template <class OnMember>
  bool ForEachMember(OnMember&& on_member) {
    return ForEachMember([](const char*, std::size_t&) -> std::size_t { return 0; },
                         [](std::size_t) { return false; }, on_member);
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
      if (c != ',') return Fail("after an array item");
      PassSeparator();
    }
  }

  // Records a syntax failure at the reading position ("unexpected EOF" at the end of the text);
  // returns false. `where` says what was being read ("after an object key").
  [[gnu::noinline]] bool Fail(std::string_view where);
  // Records any other failure of the text; returns false.
  bool FailWith(std::string message);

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
    if (Peek() != open) [[unlikely]] {
      return Fail(open == '{' ? "looking for the beginning of an object"
                              : "looking for the beginning of an array");
    }
    if (depth_ == kMaxDepth) [[unlikely]] {
      return TooDeep();
    }
    ++p_;
    closers_[depth_++] = open == '{' ? '}' : ']';
    return true;
  }
  bool Leave() {
    ++p_;
    --depth_;
    return true;
  }
  [[gnu::noinline]] bool TooDeep();
  template <std::size_t N>
  [[gnu::always_inline]] bool Literal(const char (&word)[N]) {
    constexpr std::size_t size = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) {
      return false;
    }
    p_ += size;
    return true;
  }
  // Most strings are short and plain. When the string whose opening quote is at p_ ends within
  // the next sixteen bytes and holds no byte that needs a closer look (escape, control
  // character, non-ASCII), reads it into `plain` as a view into the text; otherwise reads
  // nothing and returns false, for the general way to take it from the start.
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
  // memcpy that the general assignment makes.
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
  // Scans a string after its opening quote up to the closing one; `decode` tells whether the
  // contents hold escapes or invalid UTF-8 and need Decode.
  bool ScanString(std::string_view& raw, bool& decode);
  // ScanString's way on from `p`, the first byte that is not plain (out of line: seldom taken).
  [[gnu::noinline]] bool ScanStringFrom(const char* p, std::string_view& raw, bool& decode);
  static void Decode(std::string_view raw, std::string& out);
  bool SkipString();
  // Skip() of a container whose opening character is at p_.
  bool SkipContainer();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  char closers_[kMaxDepth];  // '}' or ']' for each open container, innermost last
  std::string error_;
};

// The text of a JSON value without the white space between its tokens; strings are kept as
// they are written, except that invalid UTF-8 in them becomes U+FFFD. `text` must be valid JSON
// (as SkipTaking gives it).
std::string CompactText(std::string_view text);

}  // namespace json
