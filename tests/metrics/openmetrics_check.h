#pragma once
// A strict reader of the OpenMetrics 1.0 text format for tests: it checks the grammar and
// the rules a consumer enforces (family grouping, sample suffixes per type, escapes,
// bucket order and totals, exemplar placement and size, "# EOF" last) and returns the
// first problem found, or an empty text.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace metrics_test {

struct ParsedSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
  bool hasExemplar = false;
  std::map<std::string, std::string> exemplarLabels;
  double exemplarValue = 0;
};

struct ParsedFamily {
  std::string name;
  std::string type;
  std::string help;
  std::vector<ParsedSample> samples;
};

struct OpenMetricsParse {
  std::string problem;  // empty when the text is valid
  std::vector<ParsedFamily> families;
};

OpenMetricsParse ParseOpenMetrics(std::string_view text);

}  // namespace metrics_test
