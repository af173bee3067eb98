/*
 * Fixes the rules that turn a request into label values and an estimated size, using tables of
 * inputs and expected results. The tests share no state and need no registry.
 */
#include <gtest/gtest.h>

#include "metrics/http_metrics.h"

namespace metrics {
namespace {

// A known method is accepted in all capitals or all small letters and becomes lower case. Anything
// else is "unknown", so odd methods cannot add new label values without limit.
TEST(MethodLabel, KnownMethodsInOneCaseOnlyAreKept) {
  const struct {
    const char* method;
    const char* label;
  } cases[] = {
      {"GET", "get"},
      {"get", "get"},
      {"PUT", "put"},
      {"put", "put"},
      {"HEAD", "head"},
      {"head", "head"},
      {"POST", "post"},
      {"post", "post"},
      {"PATCH", "patch"},
      {"patch", "patch"},
      {"TRACE", "trace"},
      {"trace", "trace"},
      {"DELETE", "delete"},
      {"delete", "delete"},
      {"NOTIFY", "notify"},
      {"notify", "notify"},
      {"CONNECT", "connect"},
      {"connect", "connect"},
      {"OPTIONS", "options"},
      {"options", "options"},
      // Mixed case, unknown methods, near misses.
      {"Get", "unknown"},
      {"gET", "unknown"},
      {"Post", "unknown"},
      {"PROPFIND", "unknown"},
      {"", "unknown"},
      {"GET ", "unknown"},
      {"GETS", "unknown"},
      {"OPTION", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(MethodLabel(c.method), c.label) << c.method;
}

// A status of 0 means that none was set and counts as 200. The rows 99, 100, 599 and 600 sit on
// both sides of the limits.
TEST(CodeLabel, StatusesFrom100To599AreDecimalZeroIsOk) {
  const struct {
    int status;
    const char* label;
  } cases[] = {
      {0, "200"},       {100, "100"},    {101, "101"},   {200, "200"},
      {204, "204"},     {301, "301"},    {404, "404"},   {418, "418"},
      {500, "500"},     {501, "501"},    {599, "599"},   {99, "unknown"},
      {600, "unknown"}, {-1, "unknown"}, {1, "unknown"}, {1000, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeLabel(c.status), c.label) << c.status;
}

TEST(ApproximateRequestSize, AddsTargetMethodProtocolHeadersAndDeclaredBody) {
  ApproximateRequestSize size("/api/v1/info?x=1", "POST", "HTTP/1.1");  // 16 + 4 + 8
  size.AddHeader("Host", "localhost:8080");                             // value only: 14
  size.AddHeader("Content-Type", "application/json");                   // 12 + 16
  // As a header, this adds the length of its text, 16; the 27 bytes it announces count only
  // through SetContentLength.
  size.AddHeader("Content-Length", "27");                               // 14 + 2
  size.AddHeader("X-Empty", "");                                        // 7
  EXPECT_EQ(size.Bytes(), 28 + 14 + 28 + 16 + 7);
  size.SetContentLength(27);
  EXPECT_EQ(size.Bytes(), 28 + 14 + 28 + 16 + 7 + 27);
  // Each call replaces the earlier length, so the size goes from 93 to 120 and back to 93.
  size.SetContentLength(-1);  // unknown length: the body is not counted
  EXPECT_EQ(size.Bytes(), 28 + 14 + 28 + 16 + 7);
}

}  // namespace
}  // namespace metrics
