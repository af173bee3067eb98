/*
 * Keeps one process-wide string behind a function that creates it on first use, so static
 * initialisers elsewhere can already call these accessors.
 */
#include "core/version.h"

namespace core {
namespace {
std::string& Storage() {
  static std::string* version = new std::string();  // readable during exit
  return *version;
}
}  // namespace

const std::string& ProgramVersion() { return Storage(); }

std::string ProgramVersionOrDefault() {
  const std::string& v = Storage();
  return v.empty() ? std::string("1.0.0") : v;
}

void SetProgramVersion(std::string version) { Storage() = std::move(version); }

}  // namespace core
