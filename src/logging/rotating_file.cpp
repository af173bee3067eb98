#include "logging/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "textfmt/format.h"

namespace logging {
namespace {

using SystemClock = std::chrono::system_clock;

constexpr const char* kCompressSuffix = ".gz";
// A compressed copy is written under this suffix and renamed when complete, so a .gz is
// always whole: a process that ends mid-way leaves at most a temporary file, which the exit
// handler below or the next clean-up removes.
constexpr const char* kPartialSuffix = ".gz.tmp";
// Date 10, "T" 1, time 8 and milliseconds with their dot 4 make 23.
constexpr std::size_t kTimestampLength = 23;  // 2024-05-17T10-22-33.123

// "open /var/log/x.log: permission denied"
std::string SystemErrorText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  // System messages start with a capital, which would look odd after the colon.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

struct PathParts {
  std::string dir;     // "." when the path has no directory
  std::string prefix;  // base name without extension, plus "-"
  std::string ext;     // from the last dot of the base name, or ""
};

// "/var/log/app.log" gives "/var/log", "app-" and ".log"; plain "app" gives ".", "app-" and an
// empty extension.
PathParts SplitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view dir = ".";
  std::string_view base = path;
  if (slash != std::string_view::npos) {
    // For a file directly under the root the slash itself is the directory; cutting it off would
    // leave an empty name.
    dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  std::string_view ext;
  if (const std::size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    ext = base.substr(dot);
    base = base.substr(0, dot);
  }
  PathParts parts{std::string(dir), std::string(base), std::string(ext)};
  parts.prefix.push_back('-');
  return parts;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The fields have a fixed width and run from year to millisecond, so names sort in time order.
// 1500 ms after the epoch gives 1970-01-01T00-00-01.500.
std::string FormatTimestamp(SystemClock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H-%M-%S", &tm);
  return textfmt::Sprintf("%s.%03d", buf, ms.count() % 1000);
}

// Parses the time stamp of a rotated name; false when the text is not one.
bool ParseTimestamp(std::string_view text, SystemClock::time_point& out) {
  if (text.size() != kTimestampLength) return false;
  // Checking the shape first lets num() below convert characters without any error handling.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm would carry excess values over into a later time instead of failing, so month 13 or
  // hour 24 is refused here. Second 60 is allowed as a leap second.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return false;
  }
  // timegm reads the fields as UTC, matching gmtime_r in FormatTimestamp; mktime would shift the
  // result by the local zone.
  out = SystemClock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with `mode`.
core::Result<void> MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(SystemErrorText("mkdir", dir, ENOTDIR));
  }
  // Without trimming, the parent of "a/b/" would come out as "a/b" rather than "a".
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (const std::size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once because the stat below may overwrite errno. If another process created the
    // directory in the meantime, that counts as success.
    const int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return core::Fail(SystemErrorText("mkdir", dir, err));
  }
  return {};
}

// Sole owner of a descriptor, closed on scope exit; a negative value means there is nothing to
// close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The temporary files of the compressions under way in this process. When the process ends
// (a stop while a large file is being compressed), the exit handler removes them: the
// rotated file stays uncompressed and the next clean-up compresses it again.
struct PartialFiles {
  std::mutex mu;
  std::set<std::string> paths;

  static PartialFiles& Get() {
    static PartialFiles* files = [] {
      auto* f = new PartialFiles;  // never destroyed: the exit handler uses it
      std::atexit([] {
        PartialFiles& all = Get();
        std::lock_guard lock(all.mu);
        for (const auto& path : all.paths) ::unlink(path.c_str());
        all.paths.clear();
      });
      return f;
    }();
    return *files;
  }
  void Add(const std::string& path) {
    std::lock_guard lock(mu);
    paths.insert(path);
  }
  // False when the exit handler has already removed it: the compression must not complete.
  bool Remove(const std::string& path) {
    std::lock_guard lock(mu);
    return paths.erase(path) == 1;
  }
  bool Contains(const std::string& path) {
    std::lock_guard lock(mu);
    return paths.contains(path);
  }
};

// Writes src as dst (gzip) with src's permissions, then removes src. The copy is written as
// dst + ".tmp", flushed to disk and renamed, so dst is complete or absent. On failure the
// temporary file is removed and src kept, so nothing is lost; the next clean-up tries again.
bool CompressFile(const std::string& src, const std::string& dst) {
  FileDescriptor in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  const std::string partial = dst + ".tmp";
  PartialFiles& partials = PartialFiles::Get();
  partials.Add(partial);
  FileDescriptor out(
      ::open(partial.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) {
    partials.Remove(partial);
    return false;
  }
  const int outFd = out.get();
  gzFile gz = gzdopen(::dup(outFd), "wb");
  if (gz == nullptr) {
    if (partials.Remove(partial)) ::unlink(partial.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;
  if (ok && ::fdatasync(outFd) != 0) ok = false;
  // Under the registry's lock, so that the exit handler cannot remove the file in between.
  std::unique_lock lock(partials.mu);
  const bool ours = partials.paths.erase(partial) == 1;
  if (!ok || !ours || ::rename(partial.c_str(), dst.c_str()) != 0) {
    if (ours) ::unlink(partial.c_str());
    return false;
  }
  lock.unlock();
  return ::unlink(src.c_str()) == 0;
}

}  // namespace

RotatingFile::RotatingFile(RotationOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(mu_);
    CloseLocked();
  }
  if (cleanupThread_.joinable()) {
    // The stop request also wakes a loop waiting on cleanupCv_. A pass already running is finished
    // before join returns; a request not yet started is dropped.
    cleanupThread_.request_stop();
    cleanupThread_.join();
  }
}

core::Result<void> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Checked before anything is opened or rotated, so a refused write leaves the file as it was.
  if (bytes.size() > options_.maxSizeBytes) {
    return core::Fail(textfmt::Sprintf("write length %d exceeds maximum file size %d", bytes.size(),
                                       options_.maxSizeBytes));
  }
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNew(bytes.size()); !opened) return opened;
  }
  // With a maximum of 100 and 90 bytes in the file, 10 more still fit and 11 cause a rotation. If
  // the open above has just rotated, size_ is 0 and this does not rotate again.
  if (size_ + bytes.size() > options_.maxSizeBytes) {
    if (auto rotated = RotateLocked(); !rotated) return rotated;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SystemErrorText("write", options_.path, errno));
    }
    // Counted per partial write, so size_ stays right even if a later part fails.
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

core::Result<void> RotatingFile::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
  return {};
}

void RotatingFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  // -1 makes a second close harmless and tells Write to open the file again.
  fd_ = -1;
}

core::Result<void> RotatingFile::OpenExistingOrNew(std::size_t writeLength) {
  // Requested on opening as well, so that old backups are pruned even if this process does not
  // rotate.
  RequestCleanup();
  struct stat st;
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return core::Fail("error getting log file info: " +
                      SystemErrorText("stat", options_.path, errno));
  }
  // The same rule as on the write path: rotate only when the write would exceed the maximum.
  if (static_cast<std::uint64_t>(st.st_size) + writeLength > options_.maxSizeBytes) {
    return RotateLocked();
  }
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable as it is: move it aside and start afresh
  fd_ = fd;
  // Appending resumes at the present length, so the limit covers what earlier runs wrote.
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Expects fd_ to be closed and mu_ held. The old file is renamed before the new one is created,
// because O_TRUNC would otherwise erase its contents. A failure leaves fd_ at -1, so the next
// Write starts over.
core::Result<void> RotatingFile::OpenNew() {
  const PathParts parts = SplitPath(options_.path);
  if (auto made = MakeDirectories(parts.dir, 0755); !made) {
    return core::Fail("can't make directories for new logfile: " + made.error().Text());
  }
  mode_t mode = 0600;
  struct stat st;
  if (::stat(options_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupName();
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return core::Fail("can't rename log file: " +
                        SystemErrorText("rename", options_.path + " " + backup, errno));
    }
  }
  const int fd =
      ::open(options_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return core::Fail("can't open new logfile: " + SystemErrorText("open", options_.path, errno));
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

core::Result<void> RotatingFile::RotateLocked() {
  CloseLocked();
  if (auto opened = OpenNew(); !opened) return opened;
  // Posted after the rename, so the pass it triggers can see the new backup.
  RequestCleanup();
  return {};
}

std::string RotatingFile::BackupName() {
  const PathParts parts = SplitPath(options_.path);
  // Two rotations within one millisecond must not overwrite each other, and the names must
  // keep the order of the rotations (the clean-up keeps the newest by name): take the next
  // free millisecond after the previous rotation.
  SystemClock::time_point t = std::chrono::floor<std::chrono::milliseconds>(SystemClock::now());
  // If the last backup was stamped .123 and the clock still reads .123, or was set back, this one
  // gets .124.
  if (t <= lastBackupTime_) t = lastBackupTime_ + std::chrono::milliseconds(1);
  for (;;) {
    std::string name = JoinPath(parts.dir, parts.prefix + FormatTimestamp(t) + parts.ext);
    // The compressed name is checked too: once the plain file is gone, reusing its name would
    // later overwrite the archive.
    if (!Exists(name) && !Exists(name + kCompressSuffix)) {
      lastBackupTime_ = t;
      return name;
    }
    t += std::chrono::milliseconds(1);
  }
}

void RotatingFile::RequestCleanup() {
  std::unique_lock lock(cleanupMu_);
  // A flag rather than a count: several requests made during one pass lead to a single further
  // pass.
  cleanupRequested_ = true;
  if (!cleanupThread_.joinable()) {
    try {
      cleanupThread_ = std::jthread([this](std::stop_token stop) { CleanupLoop(stop); });
    } catch (const std::system_error&) {
      // No thread to spare: do the work here rather than never.
      cleanupRequested_ = false;
      // CleanupOnce can take long and needs no lock, so other users of cleanupMu_ are not held up.
      lock.unlock();
      CleanupOnce();
      return;
    }
  }
  // The loop and WaitForBackgroundWork wait on the same condition variable, so waking just one
  // could reach the wrong waiter.
  cleanupCv_.notify_all();
}

void RotatingFile::WaitForBackgroundWork() {
  std::unique_lock lock(cleanupMu_);
  // The loop clears the request before it starts working, so without cleanupRunning_ this would
  // return in the middle of a pass.
  cleanupCv_.wait(lock, [this] { return !cleanupRequested_ && !cleanupRunning_; });
}

void RotatingFile::CleanupLoop(std::stop_token stop) {
  std::unique_lock lock(cleanupMu_);
  while (cleanupCv_.wait(lock, stop, [this] { return cleanupRequested_; })) {
    if (stop.stop_requested()) break;
    // Cleared before the pass, so a request arriving while it runs sets the flag again and is not
    // lost.
    cleanupRequested_ = false;
    cleanupRunning_ = true;
    lock.unlock();
    CleanupOnce();
    lock.lock();
    cleanupRunning_ = false;
    cleanupCv_.notify_all();
  }
  // A request dropped by the stop must not leave WaitForBackgroundWork blocked.
  cleanupRequested_ = false;
  cleanupCv_.notify_all();
}

void RotatingFile::CleanupOnce() {
  const PathParts parts = SplitPath(options_.path);
  struct Backup {
    std::string name;
    SystemClock::time_point time;
    bool compressed;
  };
  std::vector<Backup> backups;
  {
    DIR* dir = ::opendir(parts.dir.c_str());
    if (dir == nullptr) return;
    while (const dirent* ent = ::readdir(dir)) {
      const std::string_view name = ent->d_name;
      if (!name.starts_with(parts.prefix)) continue;
      std::string_view rest = name.substr(parts.prefix.size());
      if (rest.ends_with(kPartialSuffix)) {
        // Left by a process that ended while compressing; a compression of this process
        // still owns its file.
        const std::string full = JoinPath(parts.dir, std::string(name));
        if (!PartialFiles::Get().Contains(full)) ::unlink(full.c_str());
        continue;
      }
      bool compressed = false;
      if (rest.ends_with(kCompressSuffix)) {
        rest.remove_suffix(std::string_view(kCompressSuffix).size());
        compressed = true;
      }
      if (!rest.ends_with(parts.ext)) continue;
      rest.remove_suffix(parts.ext.size());
      SystemClock::time_point time;
      if (!ParseTimestamp(rest, time)) continue;
      struct stat st;
      const std::string full = JoinPath(parts.dir, std::string(name));
      if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      backups.push_back({std::string(name), time, compressed});
    }
    ::closedir(dir);
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<const Backup*> remove;
  std::vector<const Backup*> keep;
  // A rotated file and its compressed copy count as one backup.
  std::vector<std::string> kept;
  for (const Backup& b : backups) {
    std::string base = b.compressed ? b.name.substr(0, b.name.size() - 3) : b.name;
    if (std::find(kept.begin(), kept.end(), base) == kept.end()) kept.push_back(base);
    const bool beyondCount =
        options_.maxBackups > 0 && kept.size() > static_cast<std::size_t>(options_.maxBackups);
    const bool tooOld =
        options_.maxAge.count() > 0 && b.time < SystemClock::now() - options_.maxAge;
    (beyondCount || tooOld ? remove : keep).push_back(&b);
  }
  for (const Backup* b : remove) ::unlink(JoinPath(parts.dir, b->name).c_str());
  if (!options_.compress) return;
  for (const Backup* b : keep) {
    if (b->compressed) continue;
    const std::string src = JoinPath(parts.dir, b->name);
    CompressFile(src, src + kCompressSuffix);
  }
}

}  // namespace logging
