/*
 * Checks a container that builds a type through a registered factory and then hands out one shared
 * instance. A factory receives the container, so building a Car fetches its Engine through a
 * nested Get. The tests count factory runs to tell a build from a reuse.
 */
#include "app/container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct Engine {
  int power = 0;
};
struct Car {
  std::shared_ptr<Engine> engine;
};
struct Unbuildable {};

TEST(Container, BuildsLazilyOnceAndSharesTheInstance) {
  app::Container c;
  std::atomic<int> engines{0}, cars{0};
  // Provide returns an error that tests true on failure, hence ASSERT_FALSE. Car may be registered
  // before Engine because its dependency is looked up when it is built.
  ASSERT_FALSE(c.Provide<Car>([&](app::Container& c) -> core::Result<std::shared_ptr<Car>> {
    ++cars;
    auto engine = c.Get<Engine>();
    if (!engine) return core::Fail(engine.error());
    return std::make_shared<Car>(Car{*engine});
  }));
  ASSERT_FALSE(c.Provide<Engine>([&](app::Container&) -> core::Result<std::shared_ptr<Engine>> {
    ++engines;
    return std::make_shared<Engine>(Engine{150});
  }));
  EXPECT_EQ(engines.load(), 0) << "nothing is built at registration";
  EXPECT_FALSE(c.Built<Engine>());

  std::vector<std::thread> askers;
  std::vector<std::shared_ptr<Car>> got(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; the
    // joins make the slots readable here.
    askers.emplace_back([&, i] { got[i] = *c.Get<Car>(); });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(cars.load(), 1);
  EXPECT_EQ(engines.load(), 1);
  for (const auto& car : got) EXPECT_EQ(car, got[0]);
  EXPECT_EQ(got[0]->engine, *c.Get<Engine>());
}

TEST(Container, FailuresReachTheAskerAndDuplicatesAreRefused) {
  app::Container c;
  int attempts = 0;
  ASSERT_FALSE(
      c.Provide<Unbuildable>([&](app::Container&) -> core::Result<std::shared_ptr<Unbuildable>> {
        ++attempts;
        return core::Fail("rabbit dial failed");
      }));
  auto r = c.Get<Unbuildable>();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rabbit dial failed");
  EXPECT_FALSE(c.Get<Unbuildable>());
  EXPECT_EQ(attempts, 2) << "a failed build is tried again on the next request";

  core::Error dup =
      c.Provide<Unbuildable>([](app::Container&) { return std::make_shared<Unbuildable>(); });
  EXPECT_TRUE(dup);
  // Engine has no factory in this container, so the request fails instead of creating a default
  // one.
  EXPECT_FALSE(c.Get<Engine>());
}

}  // namespace
