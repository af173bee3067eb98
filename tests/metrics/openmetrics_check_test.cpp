// The strict OpenMetrics reader used by the scrape tests must itself reject what a consumer
// rejects, or the scrape tests prove nothing.
#include "metrics/openmetrics_check.h"

#include <gtest/gtest.h>

namespace metrics_test {
namespace {

// Four families in one text: a counter and a histogram with exemplars, a summary that has only sum
// and count, and g with no TYPE line. The figures agree with each other, as the reader demands:
// the +Inf bucket and h_count are both 2, and the exemplar value 0.05 lies under le 0.1. The
// counter's exemplar carries a timestamp and the bucket's does not, so both forms are covered.
constexpr const char* kValid =
    "# HELP c Requests.\n"
    "# TYPE c counter\n"
    "c_total{a=\"x\"} 1 # {traceID=\"ab\"} 1 1700000000.5\n"
    "# TYPE h histogram\n"
    "h_bucket{le=\"0.1\"} 1 # {traceID=\"ab\"} 0.05\n"
    "h_bucket{le=\"+Inf\"} 2\n"
    "h_sum 0.3\n"
    "h_count 2\n"
    "# TYPE s summary\n"
    "s_sum 3\n"
    "s_count 2\n"
    "g 1e+06\n"
    "# EOF\n";

TEST(ParseOpenMetrics, AcceptsAValidExposition) {
  const auto parsed = ParseOpenMetrics(kValid);
  ASSERT_EQ(parsed.problem, "");
  // ASSERT rather than EXPECT, because the lines below index into families and would read past its
  // end.
  ASSERT_EQ(parsed.families.size(), 4u);
  EXPECT_EQ(parsed.families[0].name, "c");
  EXPECT_EQ(parsed.families[0].type, "counter");
  ASSERT_EQ(parsed.families[0].samples.size(), 1u);
  EXPECT_TRUE(parsed.families[0].samples[0].hasExemplar);
  EXPECT_EQ(parsed.families[0].samples[0].exemplarLabels.at("traceID"), "ab");
  // g has a sample but no metadata, so it opens a family of its own whose type falls back to
  // "unknown".
  EXPECT_EQ(parsed.families[3].type, "unknown");
}

// The check asks only for some problem, not for a particular one. A new text therefore has to be
// valid apart from the one defect its name states, or it would pass for another reason. For
// example, "count differs from +Inf" keeps a sum, a +Inf bucket of 2 and the EOF line, and is
// wrong only in its count of 3.
TEST(ParseOpenMetrics, RejectsWhatConsumersReject) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"no EOF", "# TYPE g gauge\ng 1\n"},
      {"text after EOF", "g 1\n# EOF\ng 2\n"},
      {"blank line", "g 1\n\n# EOF\n"},
      {"bad value", "g one\n# EOF\n"},
      {"Inf without sign", "g Inf\n# EOF\n"},
      {"unquoted label", "g{a=x} 1\n# EOF\n"},
      {"bad escape", "g{a=\"\\t\"} 1\n# EOF\n"},
      {"repeated label", "g{a=\"1\",a=\"2\"} 1\n# EOF\n"},
      {"counter sample without _total", "# TYPE c counter\nc 1\n# EOF\n"},
      {"family interleaved", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n# EOF\n"},
      {"metadata after samples", "# TYPE a gauge\na 1\n# HELP a late\n# EOF\n"},
      {"exemplar on a gauge", "# TYPE g gauge\ng 1 # {t=\"1\"} 1\n# EOF\n"},
      {"exemplar too long",
       "# TYPE c counter\nc_total 1 # "
       "{traceID=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "a"
       "aaaaa\"} 1\n# EOF\n"},
      {"negative counter", "# TYPE c counter\nc_total -1\n# EOF\n"},
      {"negative summary sum", "# TYPE s summary\ns_sum -2\ns_count 2\n# EOF\n"},
      {"summary sample without quantile", "# TYPE s summary\ns 1\n# EOF\n"},
      {"buckets out of order",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"0.5\"} 1\n"
       "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n# EOF\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n# EOF\n"},
      {"count differs from +Inf",
       "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n# EOF\n"},
      {"decreasing buckets",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n"
       "# EOF\n"},
      {"exemplar outside its bucket",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 1 # {t=\"1\"} 5\nh_bucket{le=\"+Inf\"} 1\nh_sum 5\n"
       "h_count 1\n# EOF\n"},
      {"fractional count",
       "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1.5\nh_sum 1\nh_count 1.5\n# EOF\n"},
  };
  // EXPECT lets the loop go on after a miss, and the name of the case shows which text was wrongly
  // accepted.
  for (const auto& c : cases) {
    EXPECT_NE(ParseOpenMetrics(c.text).problem, "") << c.what;
  }
}

}  // namespace
}  // namespace metrics_test
