#pragma once
// Collectors of the process's own figures, read at scrape time.
#include <memory>
#include <string>

#include "metrics/registry.h"

namespace metrics {

// CPU seconds, open and maximum file descriptors, virtual memory and its limit, resident
// memory and start time, under the names every Prometheus client uses for them.
// A figure that cannot be read fails the scrape, as a broken /proc is worth seeing.
std::shared_ptr<const Collector> NewProcessCollector(std::string procRoot = "/proc",
                                                     std::string pid = "self");

// The C++ runtime: OS threads and the allocator's heap figures (glibc mallinfo2).
std::shared_ptr<const Collector> NewRuntimeCollector(std::string procRoot = "/proc",
                                                     std::string pid = "self");

}  // namespace metrics
