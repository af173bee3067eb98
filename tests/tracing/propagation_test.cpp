/*
 * Checks how trace context and baggage are read from carrier headers and written back. The first
 * tests call the parsers and formatters directly with accepted and refused texts, then compare the
 * re-written form, which may differ from the input because it is normalised. The propagator tests
 * run the same formats through a composite: Extract fills a context from a map carrier, and Inject
 * writes that context into an empty one. Headers that cannot be parsed must leave no value behind
 * in the context, so nothing is sent on from them.
 */
#include "tracing/propagation.h"

#include <gtest/gtest.h>

namespace {

// Both ids are in lower case because the ToHex results are compared with them as text, and the
// parser refuses the same trace id in capitals.
constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

TEST(TraceparentTest, AcceptsAndRefuses) {
  struct Case {
    std::string header;
    bool valid;
    std::uint8_t flags = 0;
  };
  // version + "-" + trace + "-" + span + "-" + flags, built by appending.
  auto tp = [](std::string_view version, std::string_view flags, std::string_view trace = kTrace,
               std::string_view span = kSpan) {
    std::string out(version);
    out.append("-").append(trace).append("-").append(span).append("-").append(flags);
    return out;
  };
  // In the "00_" case, tp with an empty version yields a text starting with "-". substr(1) removes
  // that dash, so only the first separator is wrong and the other fields stay valid.
  const Case cases[] = {
      {tp("00", "01"), true, 1},
      {tp("00", "00"), true, 0},
      {tp("00", "03"), true, 1},  // unknown flags are dropped
      {tp(" 00", "01 "), true, 1},
      {tp("01", "01-extra"), true, 1},  // a later version may carry more fields
      {tp("01", "01"), true, 1},
      {tp("00", "01-extra"), false},  // version 00 has exactly four fields
      {tp("ff", "01"), false},
      {tp("0g", "01"), false},
      {tp("00", "0"), false},
      {tp("00", "01", "4BF92F3577B34DA6A3CE929D0E0E4736"), false},
      {tp("00", "01", "00000000000000000000000000000000"), false},
      {tp("00", "01", kTrace, "0000000000000000"), false},
      {"00_" + tp("", "01").substr(1), false},
      {"", false},
      {tp("01", "01x"), false},
  };
  for (const auto& c : cases) {
    auto sc = tracing::ParseTraceparent(c.header);
    ASSERT_EQ(sc.has_value(), c.valid) << c.header;
    // A refused header has no value to inspect, and the assertion above has already confirmed that
    // the refusal was expected.
    if (!sc) continue;
    EXPECT_EQ(tracing::ToHex(sc->traceId), kTrace);
    EXPECT_EQ(tracing::ToHex(sc->spanId), kSpan);
    EXPECT_EQ(sc->flags, c.flags) << c.header;
    EXPECT_TRUE(sc->remote);
    // The formatter writes version 00 whatever version came in, so "01-…-01-extra" goes out as
    // "00-…-01" without the extra field.
    EXPECT_EQ(tracing::FormatTraceparent(*sc),
              std::string("00-") + kTrace + "-" + kSpan + (c.flags ? "-01" : "-00"));
  }
}

TEST(TracestateTest, NormalisesOrRefuses) {
  EXPECT_EQ(tracing::NormalizeTracestate("rojo=00f067aa0ba902b7, congo=t61rcWkgMzE"),
            "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  // Empty and blank list members are skipped rather than refused, while a key of the form
  // tenant@system is kept whole.
  EXPECT_EQ(tracing::NormalizeTracestate("a=1,,  ,tenant@sys=x"), "a=1,tenant@sys=x");
  EXPECT_EQ(tracing::NormalizeTracestate(""), "");
  // One bad member refuses the whole list: "a=b,c" fails although "a=b" alone is fine. The others
  // cover capitals in either half of a key, a missing "=", a repeated key, a leading digit and a
  // second "=".
  for (const char* bad : {"A=1", "a", "a=1,a=2", "a=b,c", "1a=x", "a=x=y", "t@Sys=1"}) {
    EXPECT_FALSE(tracing::NormalizeTracestate(bad)) << bad;
  }
  std::string many;
  // The trailing comma only adds an empty member, which is skipped as shown above, so it is the 33
  // real members that exceed the limit.
  for (int i = 0; i < 33; ++i) many.append("k").append(std::to_string(i)).append("=v,");
  EXPECT_FALSE(tracing::NormalizeTracestate(many));
}

TEST(BaggageTest, ParsesDecodesAndWritesBack) {
  auto b = tracing::Baggage::Parse("userId=alice, serverNode = DF%2028 ;prop1;p2=v%3B2,k=1,k=2");
  ASSERT_TRUE(b) << b.error().Text();
  // Four members are written but three remain, because the two "k" entries collapse into one.
  ASSERT_EQ(b->Members().size(), 3u);
  EXPECT_EQ(b->Member("userId")->value, "alice");
  const auto* node = b->Member("serverNode");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->value, "DF 28");
  ASSERT_EQ(node->properties.size(), 2u);
  EXPECT_EQ(node->properties[0].key, "prop1");
  // A property without "=" has no value at all, which is different from an empty value, and it is
  // written back as the bare key.
  EXPECT_FALSE(node->properties[0].value);
  EXPECT_EQ(node->properties[1].value, "v;2");
  EXPECT_EQ(b->Member("k")->value, "2");  // the later member wins
  // Writing escapes again what parsing decoded. The ";" inside "v;2" must become %3B, or it would
  // read as the start of another property.
  EXPECT_EQ(b->String(), "userId=alice,serverNode=DF%2028;prop1;p2=v%3B2,k=2");

  auto again = tracing::Baggage::Parse(b->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->String(), b->String());

  for (const char* bad : {"novalue", "=v", "k=v w", "k=%zz", "k=%4", "k=\"q\"", "bad key=v"}) {
    EXPECT_FALSE(tracing::Baggage::Parse(bad)) << bad;
  }
  std::string tooMany;
  for (int i = 0; i < 181; ++i) tooMany.append("k").append(std::to_string(i)).append("=v,");
  // Without its last comma the text is 1156 bytes of well-formed members, so the refusal comes
  // from the count of 181 and not from an empty member.
  tooMany.pop_back();
  EXPECT_FALSE(tracing::Baggage::Parse(tooMany));
}

TEST(PropagatorTest, CompositeExtractsAndInjectsBothHeaders) {
  tracing::CompositePropagator prop({std::make_shared<tracing::TraceContextPropagator>(),
                                     std::make_shared<tracing::BaggagePropagator>()});
  // The names follow the order in which the propagators were given to the composite.
  EXPECT_EQ(prop.Fields(), (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));

  // The capitals in these keys check that header lookup ignores case. Injection below must still
  // produce lower-case names.
  tracing::MapCarrier in({{"TraceParent", std::string("00-") + kTrace + "-" + kSpan + "-01"},
                          {"tracestate", "vendor=x"},
                          {"Baggage", "user=7"}});
  core::Context ctx = prop.Extract(core::Context::Background(), in);
  const auto* sc = tracing::SpanContextFromContext(ctx);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(tracing::TraceIdHex(ctx), kTrace);
  EXPECT_EQ(sc->traceState, "vendor=x");
  EXPECT_EQ(tracing::BaggageFromContext(ctx).Member("user")->value, "7");

  tracing::MapCarrier out;
  prop.Inject(ctx, out);
  EXPECT_EQ(out.Values(), (std::map<std::string, std::string>{
                              {"baggage", "user=7"},
                              {"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"},
                              {"tracestate", "vendor=x"}}));
}

TEST(PropagatorTest, InvalidHeadersLeaveTheContextAlone) {
  tracing::CompositePropagator prop({std::make_shared<tracing::TraceContextPropagator>(),
                                     std::make_shared<tracing::BaggagePropagator>()});
  // The first value lacks the trace, span and flags fields, and the second has no "=", so both
  // propagators have to refuse their header.
  tracing::MapCarrier in({{"traceparent", "00-garbage"}, {"baggage", "a b"}});
  core::Context ctx = prop.Extract(core::Context::Background(), in);
  // A missing span context is reported as a null pointer, whereas missing baggage comes back as an
  // empty object that can be used directly.
  EXPECT_EQ(tracing::SpanContextFromContext(ctx), nullptr);
  EXPECT_TRUE(tracing::BaggageFromContext(ctx).Empty());
  tracing::MapCarrier out;
  prop.Inject(ctx, out);
  EXPECT_TRUE(out.Values().empty());

  // A bad tracestate is dropped but the trace continues.
  tracing::MapCarrier badState(
      {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"}, {"tracestate", "A=1"}});
  core::Context c2 = prop.Extract(core::Context::Background(), badState);
  ASSERT_NE(tracing::SpanContextFromContext(c2), nullptr);
  EXPECT_EQ(tracing::SpanContextFromContext(c2)->traceState, "");
}

}  // namespace
