/*
 * Scans SQL text character by character, without a full parser, to find the few things the
 * simulator has to recognise or rewrite. The functions keep no state between calls. LeadingCommand
 * reduces a statement to one upper-case word, the form that IsSelfCommittingCommand and
 * IsTransactionControl compare against, while VerticaCommandTag does the similar job for tags
 * coming back from PostgreSQL. Most scanners share SkipSpaceAndComments, so comments between words
 * don't hide a command.
 */
#include "sql_text.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace vsim {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Skips white space and comments from `pos`; returns the new position.
size_t SkipSpaceAndComments(std::string_view sql, size_t pos) {
  // Loops because blanks and comments may alternate. A comment without an end swallows the rest of
  // the text, so the result is then sql.size(), which callers must check before indexing.
  while (pos < sql.size()) {
    if (IsSpace(sql[pos])) {
      ++pos;
    } else if (sql.substr(pos, 2) == "--") {
      size_t end = sql.find('\n', pos);
      pos = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(pos, 2) == "/*") {
      size_t end = sql.find("*/", pos + 2);
      pos = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return pos;
}

// Applies one key=value item. Items without '=', with an unknown key, or whose value is not
// entirely a non-negative number are ignored, so "repeat=2x" changes nothing.
void ApplyDirective(std::string_view item, FaultDirectives& out) {
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = item.substr(0, eq);
  std::string_view value = item.substr(eq + 1);
  long long n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars stops at the first non-digit without an error, so the end pointer must be compared
  // to reject trailing characters.
  if (ec != std::errc() || p != value.data() + value.size() || n < 0) return;
  if (key == "drop_after") out.drop_after = n;
  if (key == "row_delay_ms") out.row_delay_ms = n;
  if (key == "repeat") out.repeat = n;
}

}  // namespace

FaultDirectives ParseFaultDirectives(std::string_view sql) {
  FaultDirectives out;
  size_t pos = 0;
  // Reads block comments only while they lead the text; the first other token, a "--" comment
  // included, ends the search. Ordinary block comments are passed over, and a later directive for
  // the same key replaces an earlier one.
  while (true) {
    while (pos < sql.size() && IsSpace(sql[pos])) ++pos;
    if (sql.substr(pos, 2) != "/*") break;
    size_t end = sql.find("*/", pos + 2);
    if (end == std::string_view::npos) break;
    std::string_view body = sql.substr(pos + 2, end - pos - 2);
    pos = end + 2;
    while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
    while (!body.empty() && IsSpace(body.back())) body.remove_suffix(1);
    if (!body.starts_with("sim:")) continue;
    body.remove_prefix(4);
    // Several settings may share one comment, separated by commas or blanks.
    while (!body.empty()) {
      size_t sep = body.find_first_of(", \t");
      // For "drop_after=3, repeat=2" the items are "drop_after=3", an empty one between the comma
      // and the blank, and "repeat=2"; the empty one has no '=' and is dropped.
      ApplyDirective(body.substr(0, sep), out);
      if (sep == std::string_view::npos) break;
      body.remove_prefix(sep + 1);
    }
  }
  return out;
}

// Copies the text piece by piece and numbers each marker from left to right: "a = ? AND b = '?'
// AND c = ?" becomes "a = $1 AND b = '?' AND c = $2" with a count of 2.
PlaceholderSql ConvertPlaceholders(std::string_view sql) {
  PlaceholderSql out;
  out.text.reserve(sql.size() + 8);
  size_t i = 0;
  // Appends the source from i up to `end` and moves i there, so each branch only has to work out
  // where its token stops.
  auto copy_until = [&](size_t end) {
    out.text.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Quoted literal or identifier; a doubled quote stays inside. E'...' strings also end
      // at an unescaped quote: a backslash skips the next character.
      bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      size_t j = i + 1;
      while (j < sql.size()) {
        if (escapes && sql[j] == '\\') {
          // The skip may carry j past the end when the text stops after a backslash; the std::min
          // below brings it back.
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      copy_until(std::min(j + 1, sql.size()));
    } else if (sql.substr(i, 2) == "--") {
      size_t end = sql.find('\n', i);
      // The newline is left for the next pass, which copies it as an ordinary character.
      copy_until(end == std::string_view::npos ? sql.size() : end);
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      copy_until(end == std::string_view::npos ? sql.size() : end + 2);
    } else if (c == '$') {
      // Dollar quoting: $tag$ ... $tag$ (a $ after an identifier character is not a quote).
      size_t j = i + 1;
      while (j < sql.size() &&
             (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) {
        ++j;
      }
      // In an identifier such as a$b$ the dollar is part of the name, and treating it as an
      // opening quote would hide the markers after it.
      bool after_ident =
          i > 0 && (std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
      // The j < sql.size() test comes first and also guarantees that sql[i + 1] exists. A digit
      // after the dollar means a parameter such as $1, not a tag.
      if (j < sql.size() && sql[j] == '$' && !after_ident &&
          !std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
        std::string_view tag = sql.substr(i, j - i + 1);
        // Only the same tag closes the body, so $$ inside $fn$ ... $fn$ is plain content and a ?
        // there stays as it is.
        size_t end = sql.find(tag, j + 1);
        copy_until(end == std::string_view::npos ? sql.size() : end + tag.size());
      } else {
        copy_until(i + 1);
      }
    } else if (c == '?') {
      out.text.push_back('$');
      out.text += std::to_string(++out.count);
      ++i;
    } else {
      copy_until(i + 1);
    }
  }
  return out;
}

std::string VerticaCommandTag(std::string_view pg_tag) {
  std::string tag(pg_tag);
  // Strips numeric words from the end one at a time: "INSERT 0 5" becomes "INSERT 0", then
  // "INSERT", where no space is left. "CREATE TABLE" stops at once because its last word is not a
  // number.
  while (true) {
    size_t space = tag.rfind(' ');
    if (space == std::string::npos) break;
    std::string_view last = std::string_view(tag).substr(space + 1);
    bool digits = !last.empty();
    for (char ch : last) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
    if (!digits) break;
    tag.resize(space);
  }
  return tag;
}

bool IsRowCountCommand(std::string_view tag) {
  return tag == "INSERT" || tag == "UPDATE" || tag == "DELETE" || tag == "MERGE";
}

std::string CommandCompleteTag(std::string_view tag) {
  if (tag == "SELECT" || tag == "INSERT") return "";
  return std::string(tag);
}

std::string LeadingCommand(std::string_view sql) {
  size_t pos = SkipSpaceAndComments(sql, 0);
  // A statement that opens with a parenthesis is taken as a parenthesised query.
  if (pos < sql.size() && sql[pos] == '(') return "SELECT";
  size_t end = pos;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(pos, end - pos));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // These words also start statements that return rows, so they are reported under the same word
  // as a plain query.
  if (word == "WITH" || word == "VALUES" || word == "TABLE") return "SELECT";
  return word;
}

std::optional<CopyTarget> ParseCopyTarget(std::string_view sql) {
  if (LeadingCommand(sql) != "COPY") return std::nullopt;
  // LeadingCommand has just matched the four letters of COPY after the same skip, so adding 4
  // lands right behind the word.
  size_t pos = SkipSpaceAndComments(sql, 0) + 4;
  pos = SkipSpaceAndComments(sql, pos);
  const size_t start = pos;
  CopyTarget out;
  // [database.][schema.]table: unquoted parts, or "quoted" ones with "" for a quote.
  for (int part = 0; part < 3; ++part) {
    if (part > 0) out.name.push_back('.');
    if (pos < sql.size() && sql[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < sql.size()) {
        if (sql[pos] == '"') {
          if (pos + 1 < sql.size() && sql[pos + 1] == '"') {
            out.name.push_back('"');
            pos += 2;
            continue;
          }
          ++pos;
          closed = true;
          break;
        }
        out.name.push_back(sql[pos++]);
      }
      // An empty quoted part leaves the name empty, or ending in the dot that joined it, and is
      // refused like a missing closing quote.
      if (!closed || out.name.empty() || out.name.back() == '.') return std::nullopt;
    } else {
      auto identifier = [](char c, bool first) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are accepted so that UTF-8 letters count as part of a name; digits
        // and '$' may follow but not start one.
        return std::isalpha(u) || c == '_' || u >= 0x80 || (!first && (std::isdigit(u) || c == '$'));
      };
      // This is also where COPY (SELECT ...) is turned away, since '(' cannot start a name.
      if (pos >= sql.size() || !identifier(sql[pos], true)) return std::nullopt;
      while (pos < sql.size() && identifier(sql[pos], false)) {
        out.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(sql[pos]))));
        ++pos;
      }
    }
    if (pos >= sql.size() || sql[pos] != '.') break;
    ++pos;
  }
  out.text = std::string(sql.substr(start, pos - start));
  return out;
}

size_t LeadingTimeZoneSetLength(std::string_view sql) {
  size_t pos = SkipSpaceAndComments(sql, 0);
  std::vector<std::string> words;
  // Four words are enough for the longest prefix, SET SESSION TIME ZONE. Collection stops earlier
  // at a character that is no letter, such as the quote before a zone name.
  while (words.size() < 4) {
    size_t end = pos;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    if (end == pos) break;
    std::string word(sql.substr(pos, end - pos));
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    words.push_back(word);
    pos = SkipSpaceAndComments(sql, end);
  }
  auto is = [&](size_t i, const char* w) { return i < words.size() && words[i] == w; };
  // Index of the word after SET, or after SET SESSION.
  const size_t first = is(1, "SESSION") ? 2 : 1;
  if (!is(0, "SET") || !(is(first, "TIMEZONE") || (is(first, "TIME") && is(first + 1, "ZONE")))) {
    return 0;
  }
  // The statement's end: the first ';' outside quotes and comments.
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      // Stops at a quote that is not followed by another one, or at the end of the text. The outer
      // loop's ++i then steps over the closing quote.
      while (j < sql.size() && !(sql[j] == c && (j + 1 >= sql.size() || sql[j + 1] != c))) {
        j += sql[j] == c ? 2 : 1;  // a doubled quote stays inside
      }
      i = j;
    } else if (sql.substr(i, 2) == "--" || sql.substr(i, 2) == "/*") {
      // One less than the position after the comment, because the loop adds one; otherwise a ';'
      // directly after it would be missed.
      i = SkipSpaceAndComments(sql, i) - 1;
    } else if (c == ';') {
      // For "SET TIME ZONE 'UTC'; SELECT 1" this gives 20, the length through the semicolon. If
      // only blanks or comments follow, there is no second statement to split off and the result
      // is 0.
      return SkipSpaceAndComments(sql, i + 1) < sql.size() ? i + 1 : 0;
    }
  }
  return 0;
}

std::optional<bool> ParseSetAutocommit(std::string_view sql) {
  size_t pos = SkipSpaceAndComments(sql, 0);
  std::vector<std::string> words;
  // Six words is one more than a valid statement has, so a longer text is recognised as too long
  // without reading it all.
  while (pos < sql.size() && words.size() < 6) {
    size_t end = pos;
    if (sql[pos] == '=' || sql[pos] == ';') {
      ++end;
    } else {
      while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    }
    // Anything but letters, '=' or ';' rules the statement out, so a quoted or numeric value
    // yields nothing.
    if (end == pos) return std::nullopt;
    std::string word(sql.substr(pos, end - pos));
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The semicolon isn't stored, so the statement counts five words with or without it.
    if (word != ";") words.push_back(word);
    pos = SkipSpaceAndComments(sql, end);
  }
  if (pos != sql.size() || words.size() != 5 || words[0] != "SET" || words[1] != "SESSION" ||
      words[2] != "AUTOCOMMIT" || (words[3] != "TO" && words[3] != "=")) {
    return std::nullopt;
  }
  if (words[4] == "ON") return true;
  if (words[4] == "OFF") return false;
  return std::nullopt;
}

// Compares one upper-case word exactly, so a full tag such as "CREATE TABLE" does not match.
bool IsSelfCommittingCommand(std::string_view command) {
  return command == "CREATE" || command == "ALTER" || command == "DROP" || command == "TRUNCATE";
}

// The word must be upper-case already, as LeadingCommand returns it; an empty word matches
// nothing.
bool IsTransactionControl(std::string_view command) {
  for (std::string_view word :
       {"BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE"}) {
    if (command == word) return true;
  }
  return false;
}

}  // namespace vsim
