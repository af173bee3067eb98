/*
 * Gives tests a throwaway directory tree whose files they write, rewrite and delete, for code that
 * takes its root folder as a parameter. The constructor makes the folder, the write methods fill
 * in files below it, and the destructor removes the tree, so an instance must outlive whatever
 * reads from its root.
 */
#pragma once
// A temporary folder laid out like /proc for one process, for the readers' tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace procstat_test {

class FakeProc {
 public:
  static constexpr const char* kPid = "4242";

  FakeProc() {
    char pattern[] = "/tmp/fake-proc-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Creates the process folder together with fd; an ofstream does not make missing folders, so
    // Write relies on this.
    std::filesystem::create_directories(root_ / kPid / "fd");
  }
  ~FakeProc() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  std::string Root() const { return root_.string(); }

  // /proc/<pid>/stat with the given fields (numbered as in proc(5)); the rest are 0.
  void WriteStat(const std::map<int, std::string>& fields, const std::string& comm = "svc") {
    std::string line = std::string(kPid) + " (" + comm + ")";
    // Fields 1 and 2 are the pid and the name written above. With {14, "250"} the loop gives S for
    // field 3, zeros for 4 to 13, then 250.
    for (int number = 3; number <= 52; ++number) {
      auto it = fields.find(number);
      line += " " + (it != fields.end() ? it->second : (number == 3 ? "S" : "0"));
    }
    Write(std::string(kPid) + "/stat", line + "\n");
  }
  void WriteMemTotalKib(unsigned long kib) {
    Write("meminfo", "MemTotal:       " + std::to_string(kib) +
                         " kB\nMemFree:         1000 kB\nMemAvailable:    2000 kB\n");
  }
  void Write(const std::string& relative, const std::string& content) {
    std::ofstream(root_ / relative) << content;
  }
  void Remove(const std::string& relative) { std::filesystem::remove_all(root_ / relative); }

 private:
  std::filesystem::path root_;
};

}  // namespace procstat_test
