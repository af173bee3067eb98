#pragma once
// ProgramVersion: the process-wide program version, set once at start from the built-in
// connector version table and never changed afterwards.
#include <string>
#include <string_view>

namespace core {

// Empty until SetProgramVersion.
const std::string& ProgramVersion();
// ProgramVersion(), or "1.0.0" while it is empty (for readers that need some version).
std::string ProgramVersionOrDefault();
// Called once during start-up, before any other thread starts.
void SetProgramVersion(std::string version);

}  // namespace core
