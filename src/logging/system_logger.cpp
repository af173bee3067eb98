#include "logging/system_logger.h"

namespace logging {

SystemLogger::SystemLogger(Entry base)
    : logger_(base.GetLogger()), base_(std::make_shared<const Entry>(std::move(base))) {}

void SystemLogger::LogWithCtx(Level level, const core::Context& ctx, std::string message) const {
  if (level > Level::kFatal && !IsLevelEnabled(level)) return;
  base_.load()->Emit(level, std::move(message), &ctx);
}

void SystemLogger::Emit(Level level, std::string message) const {
  base_.load()->Emit(level, std::move(message));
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
  auto file = std::make_shared<RotatingFile>(RotationOptions{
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
