/*
 * Turns gathered metric families into one scrape response. Serve gathers, picks a text format from
 * the Accept value, renders every family through Encoder into one string and gzips that string
 * when the client takes it. A failure to gather, render or compress becomes a 500 response and
 * adds to one of two error counters. Both request header values go through ForEachPiece and
 * ParseElement, so they share the same rules for blanks, quotes and q.
 */
#include "metrics/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace metrics {
namespace {

// The result is a view into the same characters, so it lives no longer than the header value it
// came from. Text made only of blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test has to come first: this form of std::equal reads as many characters from b as a
  // has. Only ASCII letters fold ('A' is 65, plus 32 is 'a'), whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Splits on `separator`, trimming each piece.
template <class Fn>
void ForEachPiece(std::string_view text, char separator, Fn&& fn) {
  // Runs fn at least once, even for empty text, and passes empty pieces on: "a,,b" gives "a", ""
  // and "b". Callers that care must skip them.
  while (true) {
    const auto end = text.find(separator);
    // For the last piece `end` is npos, and substr then takes the whole rest.
    fn(Trim(text.substr(0, end)));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The views point into the header value that was parsed, so a range must not outlive it. An
// element without a q parameter keeps the weight 1.
struct MediaRange {
  std::string_view value;  // "type/subtype" or a content coding
  std::string_view version;
  bool hasVersion = false;
  double q = 1;
};

// One element of an Accept or Accept-Encoding list; q is -1 when it cannot be read.
MediaRange ParseElement(std::string_view element) {
  MediaRange range;
  bool first = true;
  ForEachPiece(element, ';', [&](std::string_view piece) {
    // The piece before the first ';' is the type or coding itself; the later pieces are
    // parameters.
    if (first) {
      range.value = piece;
      first = false;
      return;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    const auto name = Trim(piece.substr(0, eq));
    auto value = Trim(piece.substr(eq + 1));
    // Quotes come off so that version="1.0.0" and version=1.0.0 compare equal. The size test keeps
    // a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (EqualsIgnoreCase(name, "q")) {
      double q = -1;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // The number must use up the whole value and lie in 0..1. "0.5" gives 0.5, while "0.5x",
      // "1.5" and "nan" all give -1, which the callers treat like a refusal.
      range.q =
          (ec == std::errc() && ptr == value.data() + value.size() && q >= 0 && q <= 1) ? q : -1;
    } else if (EqualsIgnoreCase(name, "version")) {
      range.version = value;
      range.hasVersion = true;
    }
  });
  return range;
}

std::optional<ExpositionFormat> FormatOf(const MediaRange& range) {
  if (EqualsIgnoreCase(range.value, "text/plain") &&
      (!range.hasVersion || range.version == "0.0.4")) {
    return ExpositionFormat::kPrometheusText;
  }
  if (EqualsIgnoreCase(range.value, "application/openmetrics-text") &&
      (!range.hasVersion || range.version == "1.0.0" || range.version == "0.0.1")) {
    return ExpositionFormat::kOpenMetrics;
  }
  return std::nullopt;
}

// ---- rendering --------------------------------------------------------------------------

void AppendDouble(std::string& out, double value, bool openMetrics) {
  // NaN and the infinities are spelled out because to_chars would write "nan" and "inf", not the
  // forms used by the exposition formats.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    // to_chars writes the shortest text that reads back as the same double. That takes at most 24
    // characters, as in "-2.2250738585072014e-308", so the buffer cannot run out and ec needs no
    // check. With openMetrics set, 5 becomes "5.0", while 1e+05 already has an exponent and stays
    // as it is.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
    // OpenMetrics readers compare "le" values textually against the canonical float form,
    // which always has a fraction or an exponent.
    if (openMetrics &&
        std::find_if(buffer, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
      out += ".0";
    }
  }
}

// A raw newline would end the sample or HELP line early, so it is written as a backslash and 'n'.
// Quotes are escaped in label values, which stand between quotes, and in OpenMetrics help text;
// Prometheus help text keeps them bare.
void AppendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (escapeQuote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// Decodes each sequence instead of only checking its bit patterns, since overlong forms and
// surrogates have well-formed bytes but are still invalid. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07;
    } else {
      // A continuation byte in lead position (0x80 to 0xbf), or a lead byte of 0xf8 and above.
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end of a sequence that
    // is cut short.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. The bytes c3
    // a9 decode to (3 << 6) | 0x29 = 0xe9, which is at least 0x80 and passes; c0 80 decodes to 0
    // and is rejected as overlong.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Appends to the caller's string, which must outlive the encoder, and never clears it. Call Family
// once per family and End once after the last one, since "# EOF" has to be the final line.
class Encoder {
 public:
  Encoder(ExpositionFormat format, std::string& out)
      : openMetrics_(format == ExpositionFormat::kOpenMetrics), out_(out) {}

  core::Result<void> Family(const MetricFamily& family) {
    if (family.metrics.empty()) return {};
    std::string_view name = family.name;
    // In OpenMetrics a counter "http_requests_total" is announced as "http_requests" in HELP and
    // TYPE. The Prometheus text uses the full name throughout.
    if (openMetrics_ && family.type == MetricType::kCounter && name.ends_with("_total")) {
      name.remove_suffix(6);  // the family is "x", its sample is "x_total"
    }
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    AppendEscaped(out_, family.help, openMetrics_);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += TypeName(family.type);
    out_ += '\n';
    for (const auto& metric : family.metrics) {
      for (const auto& label : metric.labels) {
        // By now the family's header lines, and perhaps earlier samples, are already in the
        // output, so a failure leaves partial text behind. Serve drops it, because Fail builds a
        // new response.
        if (!IsValidUtf8(label.value)) {
          return core::Fail("metrics Encode failed: label " + label.name + " of " + family.name +
                            " is not valid UTF-8");
        }
      }
      switch (family.type) {
        case MetricType::kCounter:
          // The suffix cut from the name above comes back here. A counter registered without
          // "_total" therefore gains it in OpenMetrics and keeps its plain name in the Prometheus
          // text.
          Sample(name, openMetrics_ ? "_total" : "", metric.labels, {}, 0, metric.value,
                 metric.exemplar);
          break;
        case MetricType::kGauge:
          Sample(name, "", metric.labels, {}, 0, metric.value, std::nullopt);
          break;
        case MetricType::kHistogram:
          // Buckets are written in the order and with the counts given. Nothing here sums, sorts
          // or adds one, so the counts must already be cumulative.
          for (const auto& bucket : metric.buckets) {
            Sample(name, "_bucket", metric.labels, "le", bucket.upperBound,
                   static_cast<double>(bucket.cumulativeCount), bucket.exemplar);
          }
          Sample(name, "_sum", metric.labels, {}, 0, metric.sum, std::nullopt);
          Sample(name, "_count", metric.labels, {}, 0, static_cast<double>(metric.count),
                 std::nullopt);
          break;
        case MetricType::kSummary:
          // OpenMetrics forbids a negative sum (sizes of -1 stand for "nothing written"), and
          // lets a summary leave its sum out; the Prometheus text format keeps it.
          if (!openMetrics_ || metric.sum >= 0) {
            Sample(name, "_sum", metric.labels, {}, 0, metric.sum, std::nullopt);
          }
          Sample(name, "_count", metric.labels, {}, 0, static_cast<double>(metric.count),
                 std::nullopt);
          break;
      }
    }
    return {};
  }

  void End() {
    if (openMetrics_) out_ += "# EOF\n";
  }

 private:
  static std::string_view TypeName(MetricType type) {
    switch (type) {
      case MetricType::kCounter:
        return "counter";
      case MetricType::kGauge:
        return "gauge";
      case MetricType::kHistogram:
        return "histogram";
      case MetricType::kSummary:
        return "summary";
    }
    return "untyped";
  }

  // Writes one line, such as x_bucket{path="/a",le="0.5"} 3. An empty extraName means that there
  // is no extra label, and extraValue is then ignored.
  void Sample(std::string_view name, std::string_view suffix, const Labels& labels,
              std::string_view extraName, double extraValue, double value,
              const std::optional<Exemplar>& exemplar) {
    out_ += name;
    out_ += suffix;
    if (!labels.empty() || !extraName.empty()) {
      // The first label written is preceded by the brace and each later one by a comma, so "le"
      // comes out right with or without other labels before it.
      char separator = '{';
      for (const auto& label : labels) {
        out_ += separator;
        out_ += label.name;
        out_ += "=\"";
        AppendEscaped(out_, label.value, true);
        out_ += '"';
        separator = ',';
      }
      if (!extraName.empty()) {
        out_ += separator;
        out_ += extraName;
        out_ += "=\"";
        AppendDouble(out_, extraValue, openMetrics_);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    // Sample values may stay in integer form, so 3 is written "3" in both formats; only the "le"
    // bounds need the canonical float text.
    AppendDouble(out_, value, false);
    // The Prometheus text has no syntax for exemplars, so there they are dropped. In OpenMetrics
    // the line goes on like # {id="7"} 0.25 1700000000.5, with labels, observed value and time in
    // seconds.
    if (openMetrics_ && exemplar) {
      out_ += " # {";
      for (std::size_t i = 0; i < exemplar->labels.size(); ++i) {
        if (i > 0) out_ += ',';
        out_ += exemplar->labels.Name(i);
        out_ += "=\"";
        AppendEscaped(out_, exemplar->labels.Value(i), true);
        out_ += '"';
      }
      out_ += "} ";
      AppendDouble(out_, exemplar->value, false);
      out_ += ' ';
      AppendDouble(out_, exemplar->timestampSeconds, false);
    }
    out_ += '\n';
  }

  bool openMetrics_;
  std::string& out_;
};

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  // The element with the highest q that names a format wins; ties keep header order.
  std::optional<ExpositionFormat> best;
  double bestQ = 0;
  ForEachPiece(accept, ',', [&](std::string_view element) {
    if (element.empty()) return;
    const MediaRange range = ParseElement(element);
    // A weight of 0 is the client's refusal and -1 is one that could not be read; neither may win.
    if (range.q <= 0) return;
    // For "text/plain;q=0.5, application/openmetrics-text" the text format is taken first with
    // 0.5, then OpenMetrics replaces it with the default weight 1. The strict comparison is what
    // lets the earlier element win a tie.
    if (auto format = FormatOf(range); format && (!best || range.q > bestQ)) {
      best = format;
      bestQ = range.q;
    }
  });
  return best.value_or(ExpositionFormat::kPrometheusText);
}

std::string_view ContentTypeOf(ExpositionFormat format) {
  return format == ExpositionFormat::kOpenMetrics ? kOpenMetricsContentType
                                                  : kPrometheusTextContentType;
}

bool GzipAccepted(std::string_view acceptEncoding) {
  // Both weights are collected before deciding, because "*" may stand before or after "gzip" in
  // the list.
  std::optional<double> gzipQ;
  std::optional<double> anyQ;
  ForEachPiece(acceptEncoding, ',', [&](std::string_view element) {
    if (element.empty()) return;
    const MediaRange range = ParseElement(element);
    if (EqualsIgnoreCase(range.value, "gzip")) gzipQ = range.q;
    if (range.value == "*") anyQ = range.q;
  });
  // An entry for gzip itself outranks the wildcard: "gzip;q=0, *" refuses gzip, while "*;q=0.5"
  // alone accepts it. An empty header accepts nothing.
  if (gzipQ) return *gzipQ > 0;
  return anyQ && *anyQ > 0;
}

core::Result<void> Encode(const std::vector<MetricFamily>& families, ExpositionFormat format,
                          std::string& out) {
  Encoder encoder(format, out);
  for (const auto& family : families) {
    // Stops at the first family that fails; `out` then holds partial text without the end marker
    // and must not be sent.
    if (auto ok = encoder.Family(family); !ok) return ok;
  }
  encoder.End();
  return {};
}

core::Result<std::string> Gzip(std::string_view data) {
  // The zeroed allocator fields make zlib use its default allocation functions.
  z_stream stream{};
  // 15 window bits + 16: write a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return core::Fail("metrics Gzip deflateInit2 failed");
  }
  // deflateBound gives the largest size a single pass can need for this input, so one deflate call
  // with Z_FINISH is enough and any result but Z_STREAM_END is a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  // The stream is released before rc is examined, so the failure return does not leak its state.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return core::Fail("metrics Gzip deflate failed");
  out.resize(written);
  return out;
}

core::Result<MetricsHandler> MetricsHandler::New(std::shared_ptr<const Gatherer> gatherer,
                                                 Registerer& registerer) {
  if (!gatherer) return core::Fail("metrics MetricsHandler New failed: no gatherer");
  auto errors = std::make_shared<CounterVec>(
      MetricOpts{std::string(kErrorCounterName),
                 "Total number of internal errors encountered by the metrics handler."},
      std::vector<std::string>{"cause"});
  // A failed registration fails the whole creation, so no handler exists that counts errors in a
  // counter nobody can scrape.
  if (auto ok = registerer.Register(errors); !ok) {
    return core::Fail(core::Error::Wrap(ok.error(), "metrics MetricsHandler New Register failed"));
  }
  return MetricsHandler(std::move(gatherer), std::move(errors));
}

// The last two initialisers read errors_, not the parameter, which has been moved from by then.
// This relies on errors_ being declared before both pointers in the class; members are initialised
// in declaration order. The handler keeps errors_ next to the pointers because they refer to its
// counters.
MetricsHandler::MetricsHandler(std::shared_ptr<const Gatherer> gatherer,
                               std::shared_ptr<CounterVec> errors)
    : gatherer_(std::move(gatherer)),
      errors_(std::move(errors)),
      gatheringErrors_(errors_->WithLabelValues({"gathering"})),
      encodingErrors_(errors_->WithLabelValues({"encoding"})) {}

ExpositionResponse MetricsHandler::Fail(Counter& counter, const core::Error& err) const {
  counter.Inc();
  // A new response is built, so no half-rendered body or gzip marking from the failed attempt can
  // reach the client.
  return ExpositionResponse{500, "text/plain; charset=utf-8", "",
                            "An error has occurred while serving metrics:\n\n" + err.Text()};
}

ExpositionResponse MetricsHandler::Serve(std::string_view accept,
                                         std::string_view acceptEncoding) const {
  auto families = gatherer_->Gather();
  if (!families) return Fail(*gatheringErrors_, families.error());

  const ExpositionFormat format = NegotiateFormat(accept);
  ExpositionResponse response{200, std::string(ContentTypeOf(format)), "", ""};
  if (auto ok = Encode(*families, format, response.body); !ok) {
    return Fail(*encodingErrors_, ok.error());
  }
  // Compression works on the finished body. The encoding is set only after it has succeeded, so
  // the header and the bytes always agree, and a compression failure counts under "encoding".
  if (GzipAccepted(acceptEncoding)) {
    auto compressed = Gzip(response.body);
    if (!compressed) return Fail(*encodingErrors_, compressed.error());
    response.body = std::move(*compressed);
    response.contentEncoding = "gzip";
  }
  return response;
}

}  // namespace metrics
