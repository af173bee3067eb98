#pragma once
// The plain console logger: one line per message on standard error, used before the system
// logger exists (configuration loading) and as the default logger of toolkit parts such as
// the retry backoff. Line form: time="2024-05-17T10:22:33Z" level=info msg="text".
#include <string>
#include <string_view>

namespace core {

// The line as written, without its line feed. A trailing line feed of `message` is dropped.
std::string ConsoleLine(std::string_view level, std::string_view message);

// Writes ConsoleLine(level, message) and a line feed to standard error in one write.
void ConsoleLog(std::string_view level, std::string_view message);

}  // namespace core
