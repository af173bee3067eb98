/*
 * Formats a message as one line of text and writes it to standard error. ConsoleLog gets the line
 * from ConsoleLine, which stamps it in UTC and passes the message through AppendQuoted. Escaping
 * there keeps a line feed inside the message from splitting the record.
 */
#include "core/console_log.h"

#include <unistd.h>

#include <ctime>

namespace core {
namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up do not turn negative, pass the c < 0x20 test and index
  // kHex out of range.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Byte 0x1b becomes \x1b; UTF-8 bytes pass unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string ConsoleLine(std::string_view level, std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = "time=\"";
  line.append(stamp, n);
  line += "\" level=";
  line += level;
  line += " msg=";
  AppendQuoted(line, message);
  return line;
}

void ConsoleLog(std::string_view level, std::string_view message) {
  std::string line = ConsoleLine(level, message);
  line.push_back('\n');
  // One write call keeps lines of concurrent writers whole.
  const char* p = line.data();
  std::size_t left = line.size();
  // A short write resumes at the first unwritten byte; an error drops the rest.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace core
