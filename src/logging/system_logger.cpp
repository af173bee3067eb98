#include "logging/system_logger.h"

#include <map>
#include <mutex>

namespace logging {
namespace {

bool SameRotation(const RotationOptions& a, const RotationOptions& b) {
  return a.path == b.path && a.maxSizeBytes == b.maxSizeBytes && a.maxBackups == b.maxBackups &&
         a.maxAge == b.maxAge && a.compress == b.compress;
}

// The file sink for `options`, shared with the previous initialisation when that one wrote the
// same file: records still in flight through the old hook table and new records must go through
// one sink, or the two sinks would each track the size and, opening the file at the same moment,
// one would move the other's lines aside.
struct FileSinks {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<RotatingFile>> open;  // by path
};

FileSinks& OpenFileSinks() {
  static FileSinks* const sinks = new FileSinks();  // never destroyed: threads log at exit
  return *sinks;
}

std::shared_ptr<RotatingFile> FileSinkFor(const RotationOptions& options) {
  FileSinks& sinks = OpenFileSinks();
  std::lock_guard lock(sinks.mu);
  std::weak_ptr<RotatingFile>& slot = sinks.open[options.path];
  if (auto existing = slot.lock(); existing && SameRotation(existing->options(), options)) {
    return existing;
  }
  auto created = std::make_shared<RotatingFile>(options);
  slot = created;
  return created;
}

}  // namespace

std::size_t ReopenLogFiles() {
  std::vector<std::shared_ptr<RotatingFile>> files;
  {
    FileSinks& sinks = OpenFileSinks();
    std::lock_guard lock(sinks.mu);
    for (const auto& [path, weak] : sinks.open) {
      if (auto file = weak.lock()) files.push_back(std::move(file));
    }
  }
  // A closed file is opened again by its next write, under its configured name.
  for (const auto& file : files) (void)file->Close();
  return files.size();
}

SystemLogger::SystemLogger(Entry base)
    : logger_(base.GetLogger()), base_(std::make_shared<const Entry>(std::move(base))) {}

void SystemLogger::LogWithCtx(Level level, const core::Context& ctx, std::string message) const {
  if (level > Level::kFatal && !IsLevelEnabled(level)) return;
  Current()->Emit(level, std::move(message), &ctx);
}

void SystemLogger::Emit(Level level, std::string message) const {
  Current()->Emit(level, std::move(message));
}

SystemLogger& ProcessLogger() {
  // Never destroyed: threads may log while the process exits.
  static SystemLogger* const instance = new SystemLogger(New());
  return *instance;
}

Entry NewSystemLogger(std::string_view serviceName, std::uint64_t instanceId,
                      std::string_view serviceVersion, std::uint32_t level,
                      const std::vector<std::shared_ptr<Hook>>& hooks) {
  SystemLogger& process = ProcessLogger();
  process.GetLogger()->SetLevel(level);
  process.GetLogger()->ReplaceHooks(hooks);
  return process.Base().WithFields({
      {"serviceName", std::string(serviceName)},
      {"instanceID", std::to_string(instanceId)},
      {"serviceVersion",
       std::string(serviceVersion.empty() ? kDefaultServiceVersion : serviceVersion)},
  });
}

std::shared_ptr<RotatingFile> DefaultSystemLoggerInit(const SystemLoggerOptions& options) {
  auto file = FileSinkFor(RotationOptions{
      .path = options.path,
      .maxSizeBytes = options.maxSizeBytes,
      .maxBackups = options.maxBackups,
      .maxAge = options.maxAge,
      .compress = options.compress,
  });
  std::shared_ptr<logging::Writer> console =
      options.console ? options.console : std::make_shared<FdWriter>(1);
  std::vector<std::shared_ptr<Hook>> hooks = {std::make_shared<WriterHook>(file),
                                              std::make_shared<WriterHook>(console)};
  hooks.insert(hooks.end(), options.extraHooks.begin(), options.extraHooks.end());
  ProcessLogger().Replace(NewSystemLogger(options.serviceName, options.instanceId,
                                          options.serviceVersion, options.level, hooks));
  return file;
}

}  // namespace logging
