/*
 * Composes the echo report as one string, so its text can be built without printing.
 */
#include <cstdio>

#include "cmd/commands.h"

namespace cmd {

std::string EchoText(const config::ServiceConfig& cfg, std::string_view format) {
  std::string out = "ENV prefix: ";
  out += config::EnvPrefix;
  out += " \nDefault config path: ";
  out += config::DefaultConfigPath;
  out += '\n';
  out += cfg.Marshal(format);
  out += '\n';
  return out;
}

void Echo(std::string_view format) {
  const std::string text = EchoText(config::Global(), format);
  // Writes by length, so a null byte would not cut the output short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace cmd
