/*
 * Checks how errors chain and how a result carries either a value or an error. Each wrap puts a
 * new message in front of an existing error, and text, identity and payload lookups then start
 * from the outer end of the chain. A default-built error stands for success.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace {

struct Marker : core::ErrorPayload {
  explicit Marker(int v) : value(v) {}
  int value;
};

TEST(Error, WrapChainsTextsWithColonAndBlank) {
  core::Error inner = core::Error::New("connection refused");
  core::Error mid = core::Error::Wrap(inner, "vertica Connect Dial failed");
  core::Error outer = core::Error::Wrap(mid, "plugin_use_case useCase TableList failed");
  EXPECT_EQ(outer.Text(),
            "plugin_use_case useCase TableList failed: vertica Connect Dial failed: "
            "connection refused");
  EXPECT_EQ(outer.Message(), "plugin_use_case useCase TableList failed");
  EXPECT_EQ(outer.Innermost().Text(), "connection refused");
  // The match runs inward: an outer error matches what it wraps, while the inner one does not
  // match its wrapper.
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
}

TEST(Error, FindsPayloadAnywhereInChain) {
  auto payload = std::make_shared<Marker>(7);
  core::Error inner = core::Error::WithPayload("bad", payload);
  core::Error outer = core::Error::Wrap(core::Error::Wrap(inner, "a"), "b");
  ASSERT_NE(outer.Find<Marker>(), nullptr);
  EXPECT_EQ(outer.Find<Marker>()->value, 7);
  // A chain without a payload gives null, so test the pointer before reading through it.
  EXPECT_EQ(core::Error::New("plain").Find<Marker>(), nullptr);
  // The outermost payload wins when several links carry one.
  core::Error twice = core::Error::Wrap(outer, "c", std::make_shared<Marker>(9));
  EXPECT_EQ(twice.Find<Marker>()->value, 9);
}

TEST(Error, EmptyErrorMeansSuccess) {
  core::Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.Ok());
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Innermost());
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> core::Result<int> {
    if (v % 2 != 0) return core::Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  // 3 is odd, so Fail converts to the error side, whereas 4 returns 2.
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
