/*
 * Builds the plugin's self-description from constants, with the version text as its one input.
 * Three small helpers turn short arguments into label lists, validation lists and whole fields,
 * and VerticaInfo assembles their results into an InfoResponse. No state is kept between calls, so
 * each caller gets an independent record.
 */
#include "plugin/descriptor.h"

#include <utility>

namespace plugin {

namespace {

// Puts Russian first, then English. The vector converts to an engaged List, so the result is never
// null, even for two empty texts.
List<LabelLanguage> RuEn(std::string ru, std::string en) {
  return std::vector<LabelLanguage>{{"ru", std::move(ru)}, {"en", std::move(en)}};
}

// Gives each rule an empty Value: Rules({"required"}) yields the single entry {"required", ""}.
// The pointers must not be null, because each becomes a std::string.
List<FieldValidation> Rules(std::initializer_list<const char*> types) {
  std::vector<FieldValidation> out;
  for (const char* t : types) out.push_back({t, ""});
  return out;
}

// Members not assigned here keep their defaults: Value stays "", while StringFormatParameters,
// MultiValue and FileType stay null. Without `help`, Help is null too.
FieldInfo Input(std::string_view name, std::string type, List<LabelLanguage> labels,
                List<FieldValidation> validation, List<LabelLanguage> help = std::nullopt,
                bool keepSecure = false) {
  FieldInfo f;
  f.Labels = std::move(labels);
  f.Placeholder = RuEn("Введите", "Enter");
  f.Help = std::move(help);
  f.Type = std::move(type);
  f.Name = std::string(name);
  f.Validation = std::move(validation);
  f.KeepSecure = keepSecure;
  return f;
}

}  // namespace

InfoResponse VerticaInfo(std::string version) {
  // Shared by the host and port fields. Input takes it by value and the const forbids moving from
  // it, so the second use still finds the text.
  const auto noSpaces =
      RuEn("Допустимы любые символы, кроме пробела.", "Any symbols are allowed, except space.");

  InfoResponse info;
  info.PluginName = "database-vertica";
  DatasourceType kind;
  kind.Name = "database-vertica";
  kind.LogoLink = "/static/connectors/vertica.svg";
  kind.Title = "";
  kind.Translation = RuEn("Vertica", "Vertica");
  info.DatasourceTypes = std::vector<DatasourceType>{kind};
  info.Version = std::move(version);
  info.Type = std::vector<std::string>{std::string(PluginTypeSource),
                                       std::string(PluginTypeDataReader)};
  info.SourceType = "";
  info.CacheType = std::string(SourceTypeVertica);
  info.Status = false;
  // The password alone sets keepSecure. As that is the last parameter, its missing help has to be
  // spelled out as std::nullopt.
  info.ConnectFields = std::vector<FieldInfo>{
      Input(kFieldHost, "string", RuEn("Адрес сервера", "Server address"),
            Rules({"required", "forbidden_whitespace"}), noSpaces),
      Input(kFieldPort, "string", RuEn("Порт сервера", "Port"),
            Rules({"required", "forbidden_whitespace"}), noSpaces),
      Input(kFieldDatabase, "string", RuEn("База данных", "Database"), Rules({"required"})),
      Input(kFieldLogin, "string", RuEn("Имя пользователя", "Username"), Rules({"required"})),
      Input(kFieldPassword, "password", RuEn("Пароль", "Password"), Rules({"required"}),
            std::nullopt, true),
  };
  // Null rather than an empty list, so the key is still written, with the value null.
  info.AdditionalConnectFields = std::nullopt;
  info.QueryView = PluginQueryView::PluginQueryViewFields;
  info.QueryFields = std::vector<FieldInfo>{
      Input(kFieldSql, "textarea", RuEn("SQL-запрос", "SQL-query"), Rules({"required"})),
  };
  return info;
}

}  // namespace plugin
