/*
 * Covers the path of a metrics scrape: choosing a format from the request headers, encoding the
 * families and compressing the body. One shared fixture is encoded in both formats and compared
 * byte for byte, so a change to it must be carried into both expected texts. The OpenMetrics text
 * also goes through independent parsers, which can catch a mistake that the encoder and the
 * expected string share. Negotiation is checked with tables of header values, compression by a
 * round trip.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <limits>

#include "metrics/openmetrics_check.h"
#include "metrics/scrape_tools.h"

namespace metrics {
namespace {

constexpr const char* kTraceId = "0af7651916cd43dd8448eb211c80319c";

// The expected text prints these as value, then timestamp: MakeExemplar(0.25, 1700000001) ends its
// line with "0.25 1700000001".
Exemplar MakeExemplar(double value, double timestamp) {
  Exemplar exemplar;
  exemplar.labels.Add("traceID", kTraceId);
  exemplar.value = value;
  exemplar.timestampSeconds = timestamp;
  return exemplar;
}

// One family of each kind, with the awkward cases: escapes, an integral bucket bound, a
// large value, a negative summary sum, an exemplar on a counter and on a bucket, and a
// family without series.
std::vector<MetricFamily> Fixture() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<MetricFamily> families;

  // The name keeps its _total suffix here. OpenMetrics removes it from the HELP and TYPE lines but
  // leaves it on the samples; the Prometheus format uses the full name throughout.
  MetricFamily counter{"http_requests_total", "Requests.", MetricType::kCounter, {}};
  MetricSnapshot ok;
  ok.labels = {{"code", "200"}, {"path", "/a"}};
  ok.value = 3;
  ok.exemplar = MakeExemplar(1, 1700000000.5);
  MetricSnapshot notFound;
  // An empty label value is still written, as path="", and is not dropped.
  notFound.labels = {{"code", "404"}, {"path", ""}};
  notFound.value = 1;
  counter.metrics = {ok, notFound};
  families.push_back(counter);

  // Both formats escape the backslash and the newline in help text, but only OpenMetrics escapes
  // the quotes as well.
  MetricFamily gauge{"temperature_celsius", "Back\\slash and\n\"quote\"", MetricType::kGauge, {}};
  MetricSnapshot escaped;
  // In label values the quote, the backslash and the newline are escaped in both formats.
  escaped.labels = {{"room", "a\"b\\c\nd"}};
  escaped.value = -1.5;
  // Without labels the sample is written with no braces, and 1e6 comes out as 1e+06.
  MetricSnapshot big;
  big.value = 1e6;
  gauge.metrics = {escaped, big};
  families.push_back(gauge);

  MetricFamily histogram{"latency_seconds", "L.", MetricType::kHistogram, {}};
  MetricSnapshot h;
  h.labels = {{"path", "/a"}};
  // Bucket counts are cumulative: 1 up to 0.1, 3 up to 1, and 4 up to infinity, which must equal
  // h.count. The bound 1 is the integral case: le="1" in Prometheus text, le="1.0" in OpenMetrics.
  h.buckets = {{0.1, 1, std::nullopt}, {1, 3, MakeExemplar(0.25, 1700000001)}, {inf, 4, {}}};
  h.sum = 1.75;
  h.count = 4;
  histogram.metrics = {h};
  families.push_back(histogram);

  MetricFamily summary{"size_bytes", "S.", MetricType::kSummary, {}};
  MetricSnapshot positive;
  positive.labels = {{"path", "/a"}};
  positive.sum = 300;
  positive.count = 2;
  MetricSnapshot negative;  // two "nothing written" observations of -1
  negative.labels = {{"path", ""}};
  // Prometheus text writes this sum as -2. OpenMetrics leaves the negative sum out and writes only
  // the count, so the two expected texts differ by this line.
  negative.sum = -2;
  negative.count = 2;
  summary.metrics = {positive, negative};
  families.push_back(summary);

  // With no series, not even the HELP and TYPE lines are written, so this name appears in neither
  // expected text.
  families.push_back(MetricFamily{"unused_total", "U.", MetricType::kCounter, {}});
  return families;
}

// The exemplars in the fixture must leave no trace here, because this format has no syntax for
// them. There is no end marker either.
TEST(Encode, PrometheusTextFormat) {
  std::string out;
  ASSERT_TRUE(Encode(Fixture(), ExpositionFormat::kPrometheusText, out));
  EXPECT_EQ(out,
            "# HELP http_requests_total Requests.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",path=\"/a\"} 3\n"
            "http_requests_total{code=\"404\",path=\"\"} 1\n"
            "# HELP temperature_celsius Back\\\\slash and\\n\"quote\"\n"
            "# TYPE temperature_celsius gauge\n"
            "temperature_celsius{room=\"a\\\"b\\\\c\\nd\"} -1.5\n"
            "temperature_celsius 1e+06\n"
            "# HELP latency_seconds L.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{path=\"/a\",le=\"0.1\"} 1\n"
            "latency_seconds_bucket{path=\"/a\",le=\"1\"} 3\n"
            "latency_seconds_bucket{path=\"/a\",le=\"+Inf\"} 4\n"
            "latency_seconds_sum{path=\"/a\"} 1.75\n"
            "latency_seconds_count{path=\"/a\"} 4\n"
            "# HELP size_bytes S.\n"
            "# TYPE size_bytes summary\n"
            "size_bytes_sum{path=\"/a\"} 300\n"
            "size_bytes_count{path=\"/a\"} 2\n"
            "size_bytes_sum{path=\"\"} -2\n"
            "size_bytes_count{path=\"\"} 2\n");
}

// Besides the names, bounds and escapes, this format adds exemplars after their samples and must
// close with "# EOF".
TEST(Encode, OpenMetricsFormatWithExemplars) {
  std::string out;
  ASSERT_TRUE(Encode(Fixture(), ExpositionFormat::kOpenMetrics, out));
  // Shared start of both exemplars; each expected line adds its own value and timestamp.
  const std::string exemplar = std::string(" # {traceID=\"") + kTraceId + "\"} ";
  EXPECT_EQ(out,
            "# HELP http_requests Requests.\n"
            "# TYPE http_requests counter\n"
            "http_requests_total{code=\"200\",path=\"/a\"} 3" +
                exemplar +
                "1 1700000000.5\n"
                "http_requests_total{code=\"404\",path=\"\"} 1\n"
                "# HELP temperature_celsius Back\\\\slash and\\n\\\"quote\\\"\n"
                "# TYPE temperature_celsius gauge\n"
                "temperature_celsius{room=\"a\\\"b\\\\c\\nd\"} -1.5\n"
                "temperature_celsius 1e+06\n"
                "# HELP latency_seconds L.\n"
                "# TYPE latency_seconds histogram\n"
                "latency_seconds_bucket{path=\"/a\",le=\"0.1\"} 1\n"
                "latency_seconds_bucket{path=\"/a\",le=\"1.0\"} 3" +
                exemplar +
                "0.25 1700000001\n"
                "latency_seconds_bucket{path=\"/a\",le=\"+Inf\"} 4\n"
                "latency_seconds_sum{path=\"/a\"} 1.75\n"
                "latency_seconds_count{path=\"/a\"} 4\n"
                "# HELP size_bytes S.\n"
                "# TYPE size_bytes summary\n"
                "size_bytes_sum{path=\"/a\"} 300\n"
                "size_bytes_count{path=\"/a\"} 2\n"
                "size_bytes_count{path=\"\"} 2\n"
                "# EOF\n");

  const auto parsed = metrics_test::ParseOpenMetrics(out);
  EXPECT_EQ(parsed.problem, "");
  // The Python check runs only where that parser is installed; elsewhere the test relies on the
  // comparison and the parser above.
  if (metrics_test::HavePythonOpenMetricsParser()) {
    const auto python = metrics_test::ParseWithPythonClient(out);
    EXPECT_EQ(python.exitCode, 0) << python.output;
  }
}

TEST(Encode, RefusesLabelValuesThatAreNotUtf8) {
  // Each value breaks UTF-8 in a different way: an impossible byte, a sequence cut off at the end,
  // an overlong form, a surrogate and a code point beyond the Unicode range. A check that only
  // counts continuation bytes would let some of them through.
  const char* bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const char* value : bad) {
    MetricSnapshot snapshot;
    snapshot.labels = {{"path", value}};
    std::string out;
    EXPECT_FALSE(Encode({MetricFamily{"g", "g", MetricType::kGauge, {snapshot}}},
                        ExpositionFormat::kPrometheusText, out));
  }
  MetricSnapshot fine;
  // Valid sequences of two, three and four bytes, so the check cannot pass by refusing everything
  // outside ASCII.
  fine.labels = {{"path", "/\xd0\xb4\xe2\x82\xac\xf0\x9f\x98\x80"}};
  std::string out;
  EXPECT_TRUE(Encode({MetricFamily{"g", "g", MetricType::kGauge, {fine}}},
                     ExpositionFormat::kOpenMetrics, out));
}

TEST(NegotiateFormat, PicksOpenMetricsOnlyWhenItIsTheBestAcceptableChoice) {
  const auto text = ExpositionFormat::kPrometheusText;
  const auto om = ExpositionFormat::kOpenMetrics;
  const struct {
    const char* accept;
    ExpositionFormat format;
  } cases[] = {
      {"", text},
      {"*/*", text},
      {"garbage;;;,", text},
      {"text/plain", text},
      {"application/openmetrics-text", om},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", om},
      {"application/openmetrics-text;version=0.0.1", om},
      {"APPLICATION/OpenMetrics-Text", om},
      {"application/openmetrics-text;version=2.0.0", text},
      {"application/openmetrics-text;q=0", text},
      {"application/openmetrics-text;q=0.3,text/plain;version=0.0.4;q=0.5", text},
      {"text/plain;version=0.0.4;q=0.5,application/openmetrics-text;q=0.6", om},
      // The scrape header of a current Prometheus server.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       om},
      {"text/plain;version=0.0.4, application/openmetrics-text", text},  // tie: header order
      {"application/json, application/openmetrics-text;q=0.1", om},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.format) << c.accept;
  EXPECT_EQ(ContentTypeOf(text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentTypeOf(om), "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// Names are compared whole and without regard to case, so GZIP matches but "gzipped" does not. The
// wildcard decides only when gzip is not listed itself, and an empty header means no compression.
TEST(GzipAccepted, ReadsCodingsAndQualities) {
  const struct {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"br, deflate", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // gzip named explicitly wins over the wildcard
      {"identity, *;q=0.1", true},
      {"gzipped", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GzipAccepted(c.acceptEncoding), c.gzip) << c.acceptEncoding;
  }
}

TEST(Gzip, RoundTripsEmptySmallAndLargeBodies) {
  std::string large;
  // Builds about 700,000 bytes of similar lines, large enough to test long input and repetitive
  // enough to compress well.
  for (int i = 0; i < 20000; ++i)
    large += "http_requests_total{code=\"" + std::to_string(i) + "\"} 1\n";
  for (const std::string& body : {std::string(), std::string("x"), large}) {
    auto compressed = Gzip(body);
    ASSERT_TRUE(compressed) << compressed.error().Text();
    // A gzip header takes 10 bytes and the trailer 8, so even the empty body gives at least 18.
    // ASSERT also keeps the two index reads below within bounds.
    ASSERT_GE(compressed->size(), 18u);  // header + trailer
    // These two bytes open every gzip stream. Without the casts, 0x8b would be negative where char
    // is signed and the comparison would fail.
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[1]), 0x8b);
    EXPECT_EQ(metrics_test::Gunzip(*compressed), body);
  }
  // A round trip would also succeed with data that is merely stored; the size limit shows that it
  // is really compressed.
  EXPECT_LT(Gzip(large)->size(), large.size() / 4);
}

}  // namespace
}  // namespace metrics
