// Binds request bodies of several shapes, one after the other, and prints the peak memory each
// took (the process's resident peak, reset before each) as a multiple of the body's size:
//   build/release/bench/json/binding_memory_bench [megabytes of the largest body, default 60]
// The first shape is the worst case of a body of tiny items that would each become a large
// record; the binder refuses it once it passes its budget (8 times the body and a floor).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/codec.h"
#include "plugin/model.h"

namespace {

// Resident peak of the process (VmHWM), in bytes.
long PeakResident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}
long Resident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}
// Sets the resident peak back to what is resident now (Linux 4.0 and later).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Repeat(std::string_view piece, std::size_t bytes, std::string_view open,
                   std::string_view close) {
  std::string out(open);
  out.reserve(bytes + 64);
  bool first = true;
  while (out.size() + piece.size() + close.size() < bytes) {
    if (!first) out += ',';
    out += piece;
    first = false;
  }
  out += close;
  return out;
}

// Each shape is bound in a child process of its own, so that memory a shape before it left
// with the allocator does not hide this one's peak.
template <class Record>
void Measure(const char* shape, const std::string& body,
             const std::function<core::Error(std::string_view, Record&)>& bind) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child != 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return;
  }
  long before = Resident();
  ResetPeak();
  auto started = std::chrono::steady_clock::now();
  core::Error err;
  {
    Record record;
    err = bind(body, record);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long peak = PeakResident() - before;
  std::printf("%-44s body %7.1f MB  peak %7.1f MB  %5.2fx  %6.2f s  %s\n", shape,
              static_cast<double>(body.size()) / 1e6, static_cast<double>(peak) / 1e6,
              static_cast<double>(peak) / static_cast<double>(body.size()), seconds,
              err ? err.Text().c_str() : "bound");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const std::size_t size = megabytes * 1000 * 1000;
  auto plain = [](std::string_view body, auto& record) { return json::Unmarshal(body, record); };
  auto aggregate = [](std::string_view body, plugin::GetAggregateRequest& record) {
    return json::Unmarshal(body, record);
  };

  Measure<plugin::TableListRequest>(
      "table-list: connect_fields of empty objects",
      Repeat("{}", size, R"({"connect_fields":[)", "]}"), plain);
  Measure<plugin::TableListRequest>(
      "table-list: connect_fields of name/value pairs",
      Repeat(R"({"name":"host","value":"db.example.com"})", size, R"({"connect_fields":[)", "]}"),
      plain);
  Measure<plugin::GetAggregateRequest>(
      "aggregate: rule_group of empty rules", Repeat("{}", size, R"({"rule_group":[)", "]}"),
      aggregate);
  Measure<plugin::GetAggregateRequest>(
      "aggregate: filters of empty objects",
      Repeat("{}", size, R"({"rule_group":[{"filter":[)", "]}]}"), aggregate);
  Measure<plugin::GetAggregateRequest>(
      "aggregate: one IN list of short texts (4 MB)",
      Repeat(R"("abcdefgh")", 4 * 1000 * 1000,
             R"({"rule_group":[{"filter":[{"name":"a","action":"IN","value":[)", "]}]}]}"),
      aggregate);
  Measure<plugin::GetAggregateRequest>(
      "aggregate: one IN list of 5-digit numbers (4 MB)",
      Repeat("12345", 4 * 1000 * 1000,
             R"({"rule_group":[{"filter":[{"name":"a","action":"IN","value":[)", "]}]}]}"),
      aggregate);
  Measure<plugin::GetAggregateRequest>(
      "aggregate: filters with values (4 MB)",
      Repeat(R"({"table_name":"s","name":"amount","action":"GT","value":100,"logical":"and"})",
             4 * 1000 * 1000, R"({"rule_group":[{"filter":[)", "]}]}"),
      aggregate);
  return 0;
}
