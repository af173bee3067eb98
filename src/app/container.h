#pragma once
// Container: the service's components, each built the first time something asks for it,
// once, and handed out as the same instance afterwards (one instance per component type).
//
//   container.Provide<http::Server>([](Container& c) -> core::Result<std::shared_ptr<...>> {
//     auto router = c.Get<Router>();  // builds the router first, if needed
//     ...
//   });
//   auto server = container.Get<http::Server>();
//
// A provider that fails fails the request that needed it (and a later request tries again).
// Safe for use from several threads; two threads asking for the same component wait for one
// construction.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "core/error.h"
#include "core/result.h"

namespace app {

class Container {
 public:
  template <class T>
  using Provider = std::function<core::Result<std::shared_ptr<T>>(Container&)>;

  // Registers the provider of T. A second provider for the same type is a wiring fault.
  template <class T>
  core::Error Provide(Provider<T> provider) {
    return Add(
        std::type_index(typeid(T)), typeid(T).name(),
        [provider = std::move(provider)](Container& c) -> core::Result<std::shared_ptr<void>> {
          auto built = provider(c);
          if (!built) return core::Fail(built.error());
          if (!*built) return core::Fail("provider returned nothing");
          return std::static_pointer_cast<void>(*built);
        });
  }

  // Replaces the provider of T (for wiring that a later part of the program supplies).
  template <class T>
  void Replace(Provider<T> provider) {
    Remove(std::type_index(typeid(T)));
    (void)Provide<T>(std::move(provider));
  }

  template <class T>
  core::Result<std::shared_ptr<T>> Get() {
    auto built = GetErased(std::type_index(typeid(T)), typeid(T).name());
    if (!built) return core::Fail(built.error());
    return std::static_pointer_cast<T>(*built);
  }

  // True once T has been built.
  template <class T>
  bool Built() const {
    return IsBuilt(std::type_index(typeid(T)));
  }

 private:
  using ErasedProvider = std::function<core::Result<std::shared_ptr<void>>(Container&)>;
  struct Entry {
    std::string name;
    ErasedProvider provider;
    std::mutex buildMutex;  // held while this component is being built
    std::shared_ptr<void> instance;
  };

  core::Error Add(std::type_index type, std::string name, ErasedProvider provider);
  void Remove(std::type_index type);
  core::Result<std::shared_ptr<void>> GetErased(std::type_index type, const char* name);
  bool IsBuilt(std::type_index type) const;

  mutable std::mutex mutex_;  // guards the table, never held while building
  std::unordered_map<std::type_index, std::shared_ptr<Entry>> entries_;
};

}  // namespace app
