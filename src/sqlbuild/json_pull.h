#pragma once
// A forward reader over JSON text that decodes straight into the caller's structures, without
// building a document. It handles the common, well-formed text only: every method returns false
// where the text is not valid JSON or holds a form it leaves to a full parser ("\u" escapes,
// numbers out of range, nesting deeper than kMaxDepth). After a false the reader is spent and
// the caller falls back to the full parser, which also words the failure.
#include <cstdint>
#include <string>
#include <string_view>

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
    SkipSpace();
    return p_ == end_ ? 0 : *p_;
  }
  // True when only white space remains.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // Consumes a null when it comes next.
  bool ReadNull() {
    if (Peek() != 'n') return false;
    return Literal("null");
  }
  bool ReadBool(bool& out);
  bool ReadString(std::string& out);
  // A string as a view into the text, or into `scratch` when it holds escapes.
  bool ReadString(std::string_view& out, std::string& scratch);
  // An integer written without fraction or exponent that fits a signed 64-bit integer.
  bool ReadInt64(std::int64_t& out);
  // Any number, turned into a double exactly as the full parser does.
  bool ReadDouble(double& out);
  // Any value, checked but not kept.
  bool Skip();

  // Calls on_member(key) for each member of the object that comes next; on_member reads the
  // value and returns false to stop.
  template <class OnMember>
  bool ForEachMember(OnMember&& on_member) {
    if (!Enter('{')) return false;
    if (Peek() == '}') return Leave();
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!ReadString(key, scratch) || Peek() != ':') return false;
      ++p_;
      if (!on_member(key)) return false;
      char c = Peek();
      if (c == '}') return Leave();
      if (c != ',') return false;
      ++p_;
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
      ++p_;
    }
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Enter(char open) {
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
  bool Literal(std::string_view word);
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
