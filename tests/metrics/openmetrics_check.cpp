/*
 * Parses OpenMetrics text and checks it strictly as it goes. ParseOpenMetrics cuts off the closing
 * "# EOF" and walks through the lines: metadata opens or completes a family, and a sample read by
 * LineReader joins the current family if its name fits the type, or else opens a new one. The
 * first broken rule ends the parse and is described in the problem field, which stays empty for
 * accepted text. Histogram families get a second pass in CheckHistogram once all lines are read,
 * and that pass relies on samples being kept in text order.
 */
#include "metrics/openmetrics_check.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace metrics_test {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only; 32 is the distance from 'A' to 'a'.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The OpenMetrics number grammar: a real number, +/-Inf(inity) or NaN.
bool ParseNumber(std::string_view text, double& value) {
  // The form is checked by hand because strtod alone would also take leading spaces and
  // hexadecimal numbers. Working on a lower-case copy allows "Inf", "NaN" and an exponent written
  // with "E".
  const std::string lower = Lower(text);
  std::string_view body = lower;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    value = sign * std::numeric_limits<double>::infinity();
    // Infinity needs a sign: "+Inf" is accepted and "Inf" is not.
    return text[0] == '+' || text[0] == '-';
  }
  // Compares the text with its sign still in place, so "+NaN" does not match and fails below for
  // lack of digits.
  if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  }
  // Digits may stand on either side of the point, so "5." and ".5" pass, while "." does not.
  if (digits == 0) return false;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != body.size()) return false;
  // The copy provides the terminating null that strtod needs and a string_view does not promise.
  value = std::strtod(std::string(text).c_str(), nullptr);
  return true;
}

// A cursor over one line. A failed Consume or Name leaves the position alone, but Quoted, Labels
// and Number may have moved on before they return false, so the caller should give up on the line
// then. It holds a view, so the text must outlive it.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool AtEnd() const { return pos_ == line_.size(); }
  bool Consume(std::string_view token) {
    if (line_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  // Gives '\0' at the end, so callers can compare the next character without checking the length
  // first.
  char Peek() const { return AtEnd() ? '\0' : line_[pos_]; }

  // The flag metric allows colons, which metric names may contain and label names may not: "a:b"
  // is read whole as a metric name, but stops after "a" as a label name.
  bool Name(std::string& name, bool metric) {
    const std::size_t start = pos_;
    if (AtEnd() || !(IsNameStart(Peek()) || (metric && Peek() == ':'))) return false;
    while (!AtEnd() && (IsNameStart(Peek()) || IsDigit(Peek()) || (metric && Peek() == ':'))) {
      ++pos_;
    }
    name = std::string(line_.substr(start, pos_ - start));
    return true;
  }

  // A quoted, escaped label value.
  bool Quoted(std::string& value) {
    if (!Consume("\"")) return false;
    value.clear();
    while (!AtEnd()) {
      const char c = line_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        const char e = line_[pos_++];
        if (e == 'n') {
          value += '\n';
        } else if (e == '\\' || e == '"') {
          value += e;
        } else {
          return false;
        }
      } else {
        value += c;
      }
    }
    return false;
  }

  // An empty pair of braces is accepted. After a comma another label must follow, so {a="1",} is
  // refused.
  bool Labels(std::map<std::string, std::string>& labels) {
    if (!Consume("{")) return false;
    if (Consume("}")) return true;
    while (true) {
      std::string name;
      std::string value;
      if (!Name(name, false) || !Consume("=") || !Quoted(value)) return false;
      if (!labels.emplace(name, value).second) return false;  // repeated label name
      if (Consume("}")) return true;
      if (!Consume(",")) return false;
    }
  }

  // Takes everything up to the next space as the number. An empty piece is refused by ParseNumber
  // because it has no digits.
  bool Number(double& value) {
    const std::size_t start = pos_;
    while (!AtEnd() && Peek() != ' ') ++pos_;
    return ParseNumber(line_.substr(start, pos_ - start), value);
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

const std::set<std::string> kTypes = {"counter",  "gauge", "histogram", "gaugehistogram",
                                      "stateset", "info",  "summary",   "unknown"};

// Lists what a sample name may add to its family name. For a counter family "jobs", "jobs_total"
// fits and plain "jobs" does not. Types not named here, such as gauge and unknown, allow just the
// bare name.
std::vector<std::string> SuffixesOf(const std::string& type) {
  if (type == "counter") return {"_total", "_created"};
  if (type == "histogram") return {"_bucket", "_count", "_sum", "_created"};
  if (type == "gaugehistogram") return {"_bucket", "_gcount", "_gsum"};
  if (type == "summary") return {"", "_count", "_sum", "_created"};
  if (type == "info") return {"_info"};
  return {""};
}

bool ValidHelp(std::string_view help) {
  for (std::size_t i = 0; i < help.size(); ++i) {
    if (help[i] == '\\') {
      if (i + 1 == help.size()) return false;
      // Steps over the escaped character too, so the second backslash of a pair is not taken for
      // the start of another escape.
      const char e = help[++i];
      if (e != 'n' && e != '\\' && e != '"') return false;
    }
  }
  return true;
}

// Sorts the samples into series by their labels without "le" and checks each series. It returns
// the first problem found, or an empty string.
std::string CheckHistogram(const ParsedFamily& family) {
  struct Group {
    std::vector<std::pair<double, double>> buckets;  // le, value
    bool hasCount = false, hasSum = false;
    double count = 0;
  };
  std::map<std::map<std::string, std::string>, Group> groups;
  std::map<std::string, std::string> current;
  std::set<std::map<std::string, std::string>> finished;
  bool first = true;
  for (const auto& sample : family.samples) {
    auto key = sample.labels;
    key.erase("le");
    // A change of labels closes the previous series, and a closed one may not come back: the order
    // A, B, A fails at the third sample.
    if (!first && key != current) {
      finished.insert(current);
      if (finished.contains(key)) return "samples of one series are not together in " + family.name;
    }
    first = false;
    current = key;
    Group& group = groups[key];
    // The parser has already matched the sample name to this family, so the name is at least as
    // long as the family name.
    const std::string suffix = sample.name.substr(family.name.size());
    if (suffix == "_bucket") {
      double le = 0;
      auto it = sample.labels.find("le");
      if (it == sample.labels.end() || !ParseNumber(it->second, le) || std::isnan(le)) {
        return "bucket without a valid le in " + family.name;
      }
      // Bounds must rise strictly, so a repeated bound is refused as well.
      if (!group.buckets.empty() && le <= group.buckets.back().first) {
        return "buckets out of order in " + family.name;
      }
      if (!group.buckets.empty() && sample.value < group.buckets.back().second) {
        return "bucket counts decrease in " + family.name;
      }
      if (sample.hasExemplar) {
        const double lower = group.buckets.empty() ? -std::numeric_limits<double>::infinity()
                                                   : group.buckets.back().first;
        // The lower bound is exclusive: between 0.1 and 0.15, the value 0.12 fits and 0.1 does
        // not. Written as a negation so that NaN, for which both comparisons are false, is
        // refused.
        if (!(sample.exemplarValue <= le && sample.exemplarValue > lower)) {
          return "exemplar outside its bucket in " + family.name;
        }
      }
      group.buckets.emplace_back(le, sample.value);
    } else if (suffix == "_count") {
      group.hasCount = true;
      group.count = sample.value;
    } else if (suffix == "_sum") {
      group.hasSum = true;
    }
  }
  for (const auto& [labels, group] : groups) {
    // Bounds only rise, so a +Inf bucket has to be the last one. A series without any bucket fails
    // here too.
    if (group.buckets.empty() || !std::isinf(group.buckets.back().first)) {
      return "no +Inf bucket in " + family.name;
    }
    if (group.hasCount != group.hasSum) return "_count and _sum not both present in " + family.name;
    // The last bucket counts every observation, so it must equal _count.
    if (group.hasCount && group.count != group.buckets.back().second) {
      return "_count differs from the +Inf bucket in " + family.name;
    }
  }
  return "";
}

}  // namespace

OpenMetricsParse ParseOpenMetrics(std::string_view text) {
  OpenMetricsParse result;
  // Returns a copy of the result with the families parsed so far and the problem filled in.
  auto fail = [&](std::string problem) {
    result.problem = std::move(problem);
    return result;
  };
  if (text.ends_with("\n")) text.remove_suffix(1);
  // The newline after "# EOF" is optional, but the marker needs a line of its own, so "x# EOF" is
  // refused. A length of 5 means that the text is nothing but the marker.
  if (!text.ends_with("# EOF") || !(text.size() == 5 || text[text.size() - 6] == '\n')) {
    return fail("no \"# EOF\" as the last line");
  }
  text.remove_suffix(5);

  std::set<std::string> seenFamilies;
  // Points at the last element of the vector. startFamily sets it again after each push_back,
  // since growth can move the elements.
  ParsedFamily* family = nullptr;
  auto startFamily = [&](const std::string& name) -> bool {
    // A name may be opened once, so all lines of a family have to stand together.
    if (!seenFamilies.insert(name).second) return false;
    result.families.push_back(ParsedFamily{name, "unknown", "", {}});
    family = &result.families.back();
    return true;
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    // With the marker removed, the text is empty or ends in a newline, so this search finds one
    // for each line.
    const std::size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string quoted = "line \"" + std::string(line) + "\": ";
    if (line.empty()) return fail("blank line");

    if (line[0] == '#') {
      LineReader reader(line);
      std::string keyword;
      std::string name;
      if (!reader.Consume("# ") || !reader.Name(keyword, false) || !reader.Consume(" ") ||
          !reader.Name(name, true) || !reader.Consume(" ")) {
        return fail(quoted + "bad metadata");
      }
      // The first metadata line for a new name opens the family, and HELP and TYPE may come in
      // either order.
      if (!family || family->name != name) {
        if (!startFamily(name)) return fail(quoted + "family appears twice");
      }
      if (!family->samples.empty()) return fail(quoted + "metadata after samples");
      // Finds the space after the name and keeps what follows. In "# TYPE a counter" the search
      // starts at index 7, finds the space at 8, and the rest is "counter".
      const std::string_view rest = line.substr(line.find(' ', 2 + keyword.size() + 1) + 1);
      if (keyword == "TYPE") {
        if (!kTypes.contains(std::string(rest))) return fail(quoted + "unknown type");
        family->type = std::string(rest);
      } else if (keyword == "HELP") {
        if (!ValidHelp(rest)) return fail(quoted + "bad escape in help");
        family->help = std::string(rest);
      } else if (keyword != "UNIT") {
        return fail(quoted + "unknown metadata keyword");
      }
      continue;
    }

    LineReader reader(line);
    ParsedSample sample;
    if (!reader.Name(sample.name, true)) return fail(quoted + "bad metric name");
    if (reader.Peek() == '{' && !reader.Labels(sample.labels)) return fail(quoted + "bad labels");
    if (!reader.Consume(" ") || !reader.Number(sample.value)) return fail(quoted + "bad value");
    // After the value, a space leads to a timestamp or, if "#" comes next, straight to an
    // exemplar. The timestamp is checked but not stored.
    if (reader.Consume(" ") && reader.Peek() != '#') {
      double timestamp = 0;
      if (!reader.Number(timestamp)) return fail(quoted + "bad timestamp");
      reader.Consume(" ");
    }
    if (reader.Consume("# ")) {
      sample.hasExemplar = true;
      if (!reader.Labels(sample.exemplarLabels) || !reader.Consume(" ") ||
          !reader.Number(sample.exemplarValue)) {
        return fail(quoted + "bad exemplar");
      }
      if (reader.Consume(" ")) {
        double timestamp = 0;
        if (!reader.Number(timestamp)) return fail(quoted + "bad exemplar timestamp");
      }
      std::size_t chars = 0;
      // Names and values count together: "traceID" with 32 digits takes 39 of the 128.
      for (const auto& [n, v] : sample.exemplarLabels) chars += n.size() + v.size();
      if (chars > 128) return fail(quoted + "exemplar labels longer than 128 characters");
    }
    if (!reader.AtEnd()) return fail(quoted + "trailing text");

    // Which family does the sample belong to?
    std::string suffix;
    bool belongs = false;
    if (family) {
      // The suffixes of a type all differ, so at most one can match and the loop needs no early
      // exit.
      for (const auto& s : SuffixesOf(family->type)) {
        if (sample.name == family->name + s) {
          belongs = true;
          suffix = s;
        }
      }
    }
    // A sample that does not fit the current family opens one of type "unknown" under its full
    // name, which fails if that name was used before.
    if (!belongs) {
      if (!startFamily(sample.name)) return fail(quoted + "family appears twice");
      suffix = "";
    }
    // Taken after the step above, because family may point to a new element by now.
    const std::string& type = family->type;
    const bool counterLike = suffix == "_total" || suffix == "_sum" || suffix == "_count" ||
                             suffix == "_bucket" || suffix == "_gcount";
    if (counterLike && (std::isnan(sample.value) || sample.value < 0)) {
      return fail(quoted + "counter-like value is negative or NaN");
    }
    if ((suffix == "_bucket" || suffix == "_count") && sample.value != std::floor(sample.value)) {
      return fail(quoted + "bucket or count value is not an integer");
    }
    if (sample.hasExemplar &&
        !((type == "counter" && suffix == "_total") ||
          ((type == "histogram" || type == "gaugehistogram") && suffix == "_bucket"))) {
      return fail(quoted + "exemplar on a sample that cannot take one");
    }
    // The bare name of a summary is reserved for its quantiles; _sum and _count go without that
    // label.
    if (type == "summary" && suffix.empty() && !sample.labels.contains("quantile")) {
      return fail(quoted + "summary sample without quantile");
    }
    family->samples.push_back(std::move(sample));
  }

  // Left until the end because the +Inf bucket and _count can only be judged when the series is
  // complete.
  for (const auto& f : result.families) {
    if (f.type == "histogram") {
      if (auto problem = CheckHistogram(f); !problem.empty()) return fail(problem);
    }
  }
  return result;
}

}  // namespace metrics_test
