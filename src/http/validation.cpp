/*
 * Evaluates textual validation rules against facts about a field and turns the results into an
 * error. ParseRules splits a rule list into names with parameters, CheckRule judges one rule at a
 * time, asking the sibling callback when a rule depends on another field, and Outcome converts
 * collected failures into a 400 error. A rule the field fails is kept apart from a rule that
 * cannot be applied, since the two end in different kinds of error.
 */
#include "http/validation.h"

namespace http {
namespace validation_detail {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one. A stray continuation byte adds nothing.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string NumberText(double v) {
  char buf[64];
  // Without a format, to_chars writes the shortest text that reads back as the same double, so 3.0
  // becomes "3".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// "required,oneof=a b" gives {"required", ""} and {"oneof", "a b"}. Empty items are skipped, and
// only the first '=' splits, so a parameter may contain '=' but not a comma.
std::vector<Rule> ParseRules(std::string_view text) {
  std::vector<Rule> rules;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      rules.push_back({std::string(item.substr(0, eq)), eq == std::string_view::npos
                                                            ? std::string()
                                                            : std::string(item.substr(eq + 1))});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return rules;
}

namespace {

// Decodes UTF-8 leniently: a broken sequence yields U+FFFD and moves on one byte.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, 0 meaning it cannot start a sequence. For E3 80 80 the
    // length is 3, and 0x3 shifted twice by six bits gives U+3000.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool MatchesCharset(std::string_view text, std::string_view extra) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<double> ParseNumber(const std::string& text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "5x" is refused, and so is an empty string.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The three results of CheckRule: no value means the rule holds, an empty string means the field
// fails it, and other text explains why the rule could not be applied.
std::optional<std::string> Pass() { return std::nullopt; }
std::optional<std::string> Fail() { return std::string(); }
std::optional<std::string> Broken(std::string why) { return why; }

}  // namespace

std::optional<std::string> CheckRule(const Rule& rule, const Facts& facts,
                                     std::string_view fieldName, const SiblingLookup& sibling) {
  const std::string& name = rule.name;
  if (name == "required") return facts.zero ? Fail() : Pass();
  if (name == "gt" || name == "gte" || name == "lt" || name == "lte" || name == "min" ||
      name == "max" || name == "len" || name == "eq" || name == "ne") {
    auto limit = ParseNumber(rule.param);
    if (!limit) return Broken("bad parameter " + rule.param + " for rule " + name);
    double actual;
    // The length counts only when there is no number, so min=3 means a value of at least 3 for a
    // number and a length of at least 3 otherwise.
    if (facts.number) {
      actual = *facts.number;
    } else if (facts.length) {
      actual = static_cast<double>(*facts.length);
    } else {
      return Broken("rule " + name + " does not apply to field " + std::string(fieldName));
    }
    bool ok = name == "gt"                     ? actual > *limit
              : name == "gte" || name == "min" ? actual >= *limit
              : name == "lt"                   ? actual < *limit
              : name == "lte" || name == "max" ? actual <= *limit
              : name == "ne"                   ? actual != *limit
                                               : actual == *limit;
    return ok ? Pass() : Fail();
  }
  if (name == "oneof") {
    // Allowed values are separated by spaces, so none can contain one, and empty text never
    // matches.
    for (const auto& w : Words(rule.param)) {
      if (w == facts.text) return Pass();
    }
    return Fail();
  }
  if (name == "username-custom") return MatchesCharset(facts.text, "._@-") ? Pass() : Fail();
  if (name == "password-custom") return MatchesCharset(facts.text, "!$#%@") ? Pass() : Fail();
  if (name == "not_only_spaces-custom") {
    // Empty text has no code points, so it fails too.
    for (char32_t c : CodePoints(facts.text)) {
      if (!IsUnicodeSpace(c)) return Pass();
    }
    return Fail();
  }
  if (name == "json_not_nil-custom") {
    if (facts.isRaw) return facts.rawPresentNotNull ? Pass() : Fail();
    return facts.zero ? Fail() : Pass();
  }
  if (name == "excluded_unless-custom") {
    std::vector<std::string> words = Words(rule.param);
    if (words.size() != 2) {
      throw std::logic_error("Bad param for " + name + " " + std::string(fieldName) +
                             ", expected:FieldName fieldvalue");
    }
    std::optional<Facts> other = sibling(words[0]);
    if (!other) {
      throw std::logic_error("Bad param for " + name + " " + std::string(fieldName) + ", field " +
                             words[0] + " not found");
    }
    // With the parameter "Mode basic", the field must have a value when Mode reads "basic" and
    // must be zero otherwise, so the rule demands as well as excludes.
    bool mustHaveValue = other->text == words[1];
    return (mustHaveValue ? !facts.zero : facts.zero) ? Pass() : Fail();
  }
  return Broken("Undefined validation function '" + name + "' on field '" + std::string(fieldName) +
                "'");
}

}  // namespace validation_detail

core::Error ValidationService::Outcome(const std::vector<FieldFailure>& failures,
                                       const std::string& broken) {
  // A rule that could not be applied outranks any field failures, which are then dropped.
  if (!broken.empty()) {
    return BadRequestError("validation error", core::Error::New(broken));
  }
  if (failures.empty()) return {};
  FieldMap fields;
  for (const auto& f : failures) {
    // Key receives the rule name and Condition its parameter. When a path repeats, the last
    // failure in the list replaces the earlier one.
    fields[f.path] = ValidationErrorField{f.path, f.rule, f.param};
  }
  return ValidationFieldsError(fields);
}

}  // namespace http
