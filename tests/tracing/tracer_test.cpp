/*
 * Checks id generation, the span life cycle and the resource that describes the service. Starting
 * a span returns a new context together with the span, and passing that context to the next Start
 * makes the new span a child in the same trace. Snapshot is the tests' view of what a span
 * recorded, since the setters return nothing to check. One test goes through the process-wide
 * tracer and propagator, following a caller's trace from an incoming carrier to an outgoing one.
 */
#include <gtest/gtest.h>

#include <set>

#include "tracing/propagation.h"
#include "tracing/provider.h"
#include "tracing/span.h"

namespace {

TEST(IdsTest, FreshIdsAreRandomAndParseBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto t = tracing::NewTraceId();
    auto hex = tracing::ToHex(t);
    // The comparison fails both when the text is refused and when it parses to other bytes, so it
    // covers the full round trip.
    EXPECT_EQ(tracing::ParseTraceId(hex), t);
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // An all-zero id is refused despite its correct length, and the next one is refused for having
  // 15 digits instead of 16.
  EXPECT_FALSE(tracing::ParseSpanId("0000000000000000"));
  EXPECT_FALSE(tracing::ParseSpanId("00f067aa0ba902b"));
  EXPECT_TRUE(tracing::ParseSpanId("00f067aa0ba902b7"));
}

TEST(TracerTest, RootsChildrenAndSampling) {
  auto provider = std::make_shared<tracing::TracerProvider>(tracing::Resource{});
  tracing::Tracer tracer = provider->GetTracer("test");
  const core::Context bg = core::Context::Background();
  // Without a span the trace id reads as 32 zeros rather than an empty string, so its width stays
  // constant.
  EXPECT_EQ(tracing::TraceIdHex(bg), std::string(32, '0'));

  auto [rootCtx, root] = tracer.Start(bg, "root", tracing::SpanKind::kServer);
  ASSERT_TRUE(root.Context().Valid());
  EXPECT_TRUE(root.IsRecording());
  // With no parent to follow, a provider built with just a resource samples the root.
  EXPECT_EQ(root.Context().flags, tracing::kFlagSampled);
  EXPECT_EQ(tracing::TraceIdHex(rootCtx), tracing::ToHex(root.Context().traceId));
  EXPECT_EQ(tracing::SpanFromContext(rootCtx).Context().spanId, root.Context().spanId);

  auto [childCtx, child] = tracer.Start(rootCtx, "child");
  EXPECT_EQ(child.Context().traceId, root.Context().traceId);
  EXPECT_NE(child.Context().spanId, root.Context().spanId);
  EXPECT_EQ(child.Snapshot().parentSpanId, root.Context().spanId);

  // An unsampled remote parent: the child keeps the trace id but records nothing.
  auto remote =
      tracing::ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  // Only the ids and flags travel in this context; there is no local span behind it, as after
  // extracting a caller's header.
  core::Context remoteCtx = tracing::ContextWithSpanContext(bg, *remote);
  auto [c2, unsampled] = tracer.Start(remoteCtx, "x");
  EXPECT_EQ(tracing::TraceIdHex(c2), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_FALSE(unsampled.IsRecording());
  EXPECT_EQ(unsampled.Context().flags, 0);
  // Calls on an unsampled span are accepted and ignored, so callers need not test IsRecording
  // first.
  unsampled.SetAttribute("ignored", true);
  unsampled.End();
  EXPECT_TRUE(unsampled.Snapshot().attributes.empty());
}

TEST(TracerTest, SpanRecordsUntilEnded) {
  auto provider = std::make_shared<tracing::TracerProvider>(tracing::Resource{});
  auto [ctx, span] = provider->GetTracer("t").Start(core::Context::Background(), "op");
  span.SetAttribute("http.status_code", std::int64_t{200});
  // Setting a key again replaces its value, so one attribute holding 500 remains, not two.
  span.SetAttribute("http.status_code", std::int64_t{500});
  span.SetStatus(tracing::StatusCode::kError, "boom");
  // Setting the status to unset after an error must not erase the error or its description.
  span.SetStatus(tracing::StatusCode::kUnset);
  // The error becomes an event named "exception"; the status text stays "boom" and is not replaced
  // by "bad".
  span.RecordError(core::Error::New("bad"));
  span.End();
  // End freezes the record: this attribute must not appear in the snapshot, and the second End
  // must do no harm.
  span.SetAttribute("late", true);
  span.End();
  auto d = span.Snapshot();
  EXPECT_TRUE(d.ended);
  EXPECT_FALSE(span.IsRecording());
  ASSERT_EQ(d.attributes.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(d.attributes[0].second), 500);
  EXPECT_EQ(d.status, tracing::StatusCode::kError);
  EXPECT_EQ(d.statusDescription, "boom");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].name, "exception");
  // Equality is allowed because so short a span may start and end on the same clock tick.
  EXPECT_GE(d.end, d.start);
}

TEST(TracerTest, ExtractStartInjectContinuesTheCallersTrace) {
  // The free functions below take no provider, so this setup has to come before them.
  tracing::InitTracer("database-vertica", "2.8.2");
  auto prop = tracing::GetTextMapPropagator();
  tracing::MapCarrier incoming(std::map<std::string, std::string>{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  core::Context ctx = prop->Extract(core::Context::Background(), incoming);
  auto [spanCtx, span] =
      tracing::GetTracer("router").Start(ctx, "GET /x", tracing::SpanKind::kServer);
  tracing::MapCarrier outgoing;
  prop->Inject(spanCtx, outgoing);
  auto sent = tracing::ParseTraceparent(*outgoing.Get("traceparent"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(tracing::ToHex(sent->traceId), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The next service must see this span as its parent, not the caller's span id from the incoming
  // header.
  EXPECT_EQ(sent->spanId, span.Context().spanId);
}

TEST(ResourceTest, ServiceValuesWinOverTheEnvironment) {
  std::map<std::string, std::string> env{
      {"OTEL_RESOURCE_ATTRIBUTES", "service.name=other,deployment.environment=prod%20eu,bad"},
      {"OTEL_SERVICE_NAME", "also-other"}};
  tracing::EnvLookup lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The empty version falls back to "1.0.0". In the attribute list, "bad" has no "=" and is
  // skipped without losing the entries before it, and %20 is decoded to a space.
  auto r = tracing::NewResource("database-vertica", "", lookup);
  // The name passed as an argument beats both environment variables.
  EXPECT_EQ(r.attributes.at("service.name"), "database-vertica");
  EXPECT_EQ(r.attributes.at("service.version"), "1.0.0");
  EXPECT_EQ(r.attributes.at("deployment.environment"), "prod eu");
  EXPECT_EQ(r.attributes.at("telemetry.sdk.language"), "cpp");
  EXPECT_TRUE(r.schemaUrl.empty());
  EXPECT_EQ(tracing::NewResource("s", "2.8.2", lookup).attributes.at("service.version"), "2.8.2");
}

}  // namespace
