/*
 * Keeps one entry per type and builds its instance on first request, under two levels of locking.
 * The table lock covers just the lookup, so a provider can call back into the container for its
 * dependencies while its own entry stays locked. Providers must not depend on each other in a
 * circle, since a thread would then lock a buildMutex it already holds.
 */
#include "app/container.h"

namespace app {

core::Error Container::Add(std::type_index type, std::string name, ErasedProvider provider) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(type)) {
    return core::Error::New("a provider for " + name + " is already registered");
  }
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->provider = std::move(provider);
  entries_.emplace(type, std::move(entry));
  return {};
}

void Container::Remove(std::type_index type) {
  std::lock_guard lock(mutex_);
  entries_.erase(type);
}

core::Result<std::shared_ptr<void>> Container::GetErased(std::type_index type, const char* name) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(type);
    if (it == entries_.end()) {
      return core::Fail(std::string("no provider for ") + name);
    }
    // The shared copy keeps the entry alive if Remove erases it meanwhile.
    entry = it->second;
  }
  std::lock_guard build(entry->buildMutex);
  if (entry->instance) return entry->instance;
  auto built = entry->provider(*this);
  if (!built) return core::Fail(built.error());
  entry->instance = *built;
  return entry->instance;
}

bool Container::IsBuilt(std::type_index type) const {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(type);
    if (it == entries_.end()) return false;
    entry = it->second;
  }
  // Waits for a build in progress, so the answer reflects its outcome.
  std::lock_guard build(entry->buildMutex);
  return entry->instance != nullptr;
}

}  // namespace app
