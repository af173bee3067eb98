/*
 * Checks how JSON bodies, path parameters and single values are bound and validated, and what
 * answer or error each failure becomes. The body tests go through BindAndAnswer, which binds into
 * a record type and answers with either the bound value or the error; Run supplies the in-memory
 * request, writer and exchange and returns what was written. The record types carry their rules in
 * JsonFields, so choosing a type chooses the rules. Several expected bodies are compared as whole
 * strings, so member order and spacing are part of the contract.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "http/recording_writer.h"
#include "http/rest_service.h"
#include "tracing/span.h"

namespace {

// The wrong-type case expects the text "field IdRecord.limit", which is kJsonName, a dot and the
// JSON member name.
struct IdRecord {
  std::string id;
  std::int64_t limit = 0;
  static constexpr std::string_view kJsonName = "IdRecord";
  static constexpr auto JsonFields() {
    // On a string, gt compares the number of characters, so gt=0 asks for at least one. An empty
    // id is reported under "required" alone: one field yields one failure.
    return json::Fields(json::Field("id", &IdRecord::id, {.binding = "required,gt=0"}),
                        json::Field("limit", &IdRecord::limit));
  }
};

struct FieldValue {
  std::string name;
  std::string value;
  static constexpr auto JsonFields() {
    // The two members fail independently: an element with an empty name and a blank value yields
    // two entries, one for each path.
    return json::Fields(
        json::Field("name", &FieldValue::name, {.binding = "required"}),
        json::Field("value", &FieldValue::value, {.binding = "not_only_spaces-custom"}));
  }
};

struct Connect {
  std::vector<FieldValue> connect_fields;
  json::Raw query;
  std::int64_t type = 0;
  std::string table;
  static constexpr auto JsonFields() {
    // "dive" carries validation into the list elements, giving paths such as connect_fields.1.name
    // with a zero-based index. The rule on table works both ways: with type 1 the member must be
    // filled, and with another type it must be empty.
    return json::Fields(
        json::Field("connect_fields", &Connect::connect_fields, {.binding = "required,dive"}),
        json::Field("query", &Connect::query, {.binding = "json_not_nil-custom"}),
        json::Field("type", &Connect::type),
        json::Field("table", &Connect::table, {.binding = "excluded_unless-custom=type 1"}));
  }
};

// The rule names a sibling member "missing" that the struct does not have, which makes the
// declaration itself invalid whatever the data holds.
struct BadDeclaration {
  std::string a;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("a", &BadDeclaration::a, {.binding = "excluded_unless-custom=missing 1"}));
  }
};

struct ArchiveUri {
  std::string id;
  std::string page_name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ArchiveUri::id, {.binding = "required"}),
                        json::Field("page_name", &ArchiveUri::page_name, {.binding = "required"}));
  }
};

// Keeps log lines in memory with their level in front, so a test can compare both at once. The
// port's methods are const, hence the mutable members.
class CapturingLog : public http::LogPort {
 public:
  void InfolnWithCtx(const core::Context&, std::string_view m) const override {
    std::lock_guard l(mu);
    lines.push_back("info " + std::string(m));
  }
  void ErrorlnWithCtx(const core::Context&, std::string_view m) const override {
    std::lock_guard l(mu);
    lines.push_back("error " + std::string(m));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

class RestTest : public ::testing::Test {
 protected:
  // Holds copies, so the result stays usable after the request, writer and exchange inside Run are
  // gone.
  struct Outcome {
    int status;
    std::string body;
    std::string contentType;
    std::vector<http::RecordedError> recorded;
  };

  // Runs `handler` on a request with `body` and returns what the client would get.
  Outcome Run(std::string body, const std::function<void(http::Exchange&)>& handler,
              core::Context ctx = core::Context::Background()) {
    http::Request req;
    req.method = "POST";
    req.path = "/x";
    req.body = std::move(body);
    testhttp::RecordingWriter w;
    http::Exchange ex(req, w, ctx);
    // The handler runs to its end on this thread, so the writer and the exchange's error list are
    // complete when the next statement reads them.
    handler(ex);
    return {w.status, w.body, std::string(w.headers.Get("Content-Type")), ex.Errors()};
  }

  template <class T>
  Outcome BindAndAnswer(std::string body, core::Context ctx = core::Context::Background()) {
    return Run(
        std::move(body),
        [&](http::Exchange& ex) {
          T rec;
          // A failed bind answers and leaves at once, so a request gets one answer: the error body
          // or the record marshalled back.
          if (core::Error err = rest.Bind(ex, rec)) return rest.ResponseError(ex, err);
          ex.JSON(200, json::Marshal(rec));
        },
        ctx);
  }

  // Members are built in declaration order and destroyed in reverse. The service takes the
  // validation and the log, so both must stay declared before it.
  http::ValidationService validation;
  CapturingLog log;
  http::RestService rest{validation, log};
};

// The trace ID expected when the context carries no span: 16 zero bytes written as 32 hex digits.
const std::string kZeros(32, '0');

TEST_F(RestTest, BindFailuresAnswerTheCommonErrorBody) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // An empty want skips the comparison of the body text, as for "hello", while the other checks
  // still apply. In the last case the unknown member "extra" is dropped and "LIMIT" fills limit,
  // so member names match without regard to case.
  const Case cases[] = {
      {"empty body", "", 400,
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"received unexpected data types","error":"EOF","traceID":")" +
           kZeros + "\"}"},
      {"not json", "hello", 400, ""},
      {"wrong type", R"({"id":"1","limit":"ten"})", 400,
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"received unexpected data types","error":"json: cannot unmarshal string into field IdRecord.limit of type int64","traceID":")" +
           kZeros + "\"}"},
      {"validation", R"({"id":""})", 400,
       R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error","errors":{"id":{"key":"required","condition":""}},"traceID":")" +
           kZeros + "\"}"},
      {"unknown members ignored", R"({"id":"7","extra":[1,2],"LIMIT":3})", 200,
       R"({"id":"7","limit":3})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome o = BindAndAnswer<IdRecord>(tc.body);
    EXPECT_EQ(o.status, tc.status);
    EXPECT_EQ(o.contentType, "application/json; charset=utf-8");
    if (!tc.want.empty()) {
      EXPECT_EQ(o.body, tc.want);
    }
    if (tc.status == 400) {
      ASSERT_EQ(o.recorded.size(), 1u);
      auto parsed = nlohmann::json::parse(o.body);
      EXPECT_EQ(parsed["httpCode"], 400);
      // On two bools, != is an exclusive or: the answer holds either a single "error" text or an
      // "errors" map of fields, never both and never neither.
      EXPECT_TRUE(parsed.contains("error") != parsed.contains("errors"));
    }
  }
  EXPECT_TRUE(log.lines.empty()) << "service errors are not logged by ResponseError";
}

TEST_F(RestTest, BindErrorsAreWrappedAndTheirTextIsWhatTheLogShows) {
  // An empty body fails while it is decoded, and this text starts directly with the error's own
  // type. The blank id below passes decoding and fails validation, which puts the name of the
  // failed step in front. Neither text lists the fields.
  Outcome o = BindAndAnswer<IdRecord>("");
  ASSERT_EQ(o.recorded.size(), 1u);
  EXPECT_EQ(o.recorded[0].error.Text(),
            "[bad request] - Bad request: received unexpected data types, error: EOF");
  o = BindAndAnswer<IdRecord>(R"({"id":""})");
  ASSERT_EQ(o.recorded.size(), 1u);
  EXPECT_EQ(o.recorded[0].error.Text(),
            "rest_service service Bind Validate failed: [validation error] - Validation request "
            "error: validation error");
}

TEST_F(RestTest, UnhandledErrorsAre500AndLoggedOnce) {
  // The error chain contains no service error, so the client gets a fixed message without the
  // cause. The log gets the whole chain, outermost text first.
  Outcome o = Run("", [&](http::Exchange& ex) {
    rest.ResponseError(ex,
                       core::Error::Wrap(core::Error::New("disk on fire"), "pkg comp Op failed"));
  });
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(
      o.body,
      R"({"code":"","httpCode":500,"title":"Unhandled error","message":"internal server error","traceID":")" +
          kZeros + "\"}");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"error pkg comp Op failed: disk on fire"}));
}

TEST_F(RestTest, ServiceErrorDeepInTheChainKeepsItsStatusAndTheSpanGivesTheTraceId) {
  tracing::SpanContext span;
  // Fills the 16 bytes with a0, a1 and so on up to af, so the expected trace ID shows both the
  // byte order and the two-digit lower-case hex form.
  for (int i = 0; i < 16; ++i) span.traceId[i] = static_cast<std::uint8_t>(0xa0 + i);
  // Trace Context treats an all-zero span ID as invalid, so one byte is set.
  span.spanId[7] = 1;
  core::Context ctx = tracing::ContextWithSpanContext(core::Context::Background(), span);
  core::Error inner = http::SqlError("query failed", core::Error::New("relation missing"));
  // The service error lies under two wrappers and must still be found. The answer's "error" member
  // then holds only "relation missing", without the texts of the wrappers.
  core::Error twice =
      core::Error::Wrap(core::Error::Wrap(inner, "a b C D failed"), "x y Z W failed");
  Outcome o = Run(
      "", [&](http::Exchange& ex) { rest.ResponseError(ex, twice); }, ctx);
  EXPECT_EQ(o.status, 422);
  EXPECT_EQ(
      o.body,
      R"({"code":"sql error","httpCode":422,"title":"SQL Error","message":"query failed","error":"relation missing","traceID":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"})");
}

TEST_F(RestTest, NestedPathsAndCustomRules) {
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> failures;  // path -> rule
  };
  // The two characters in the unicode case, U+3000 and U+00A0, count as blanks although they are
  // not ASCII. That case also leaves out type, which stays 0, so the absent table is accepted.
  const Case cases[] = {
      {"valid",
       R"({"connect_fields":[{"name":"a","value":" x"}],"query":{},"type":1,"table":"t"})",
       {}},
      {"nested element",
       R"({"connect_fields":[{"name":"a","value":"x"},{"name":"","value":"   "}],"query":{},"type":2})",
       {{"connect_fields.1.name", "required"},
        {"connect_fields.1.value", "not_only_spaces-custom"}}},
      {"missing list and null json",
       R"({"query":null,"type":2})",
       {{"connect_fields", "required"}, {"query", "json_not_nil-custom"}}},
      {"absent json",
       R"({"connect_fields":[{"name":"a","value":"b"}],"type":2})",
       {{"query", "json_not_nil-custom"}}},
      {"unicode blanks only",
       "{\"connect_fields\":[{\"name\":\"a\",\"value\":\"\u3000\u00a0\"}],\"query\":{}}",
       {{"connect_fields.0.value", "not_only_spaces-custom"}}},
      {"excluded unless: required when type is 1",
       R"({"connect_fields":[{"name":"a","value":"b"}],"query":1,"type":1})",
       {{"table", "excluded_unless-custom"}}},
      {"excluded unless: forbidden otherwise",
       R"({"connect_fields":[{"name":"a","value":"b"}],"query":1,"type":3,"table":"t"})",
       {{"table", "excluded_unless-custom"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome o = BindAndAnswer<Connect>(tc.body);
    if (tc.failures.empty()) {
      EXPECT_EQ(o.status, 200) << o.body;
      continue;
    }
    // The assertion ends the test on a wrong status, before the body is parsed as an error answer.
    ASSERT_EQ(o.status, 400);
    auto errors = nlohmann::json::parse(o.body)["errors"];
    std::map<std::string, std::string> got;
    // Keeps only the rule name for each path. Comparing whole maps means that an unexpected extra
    // failure is caught as well as a missing one.
    for (auto it = errors.begin(); it != errors.end(); ++it) got[it.key()] = it.value()["key"];
    EXPECT_EQ(got, tc.failures);
  }
}

TEST_F(RestTest, RulesOnSingleValues) {
  struct Case {
    std::string value;
    const char* rules;
    bool ok;
  };
  // Lengths are counted in characters, not bytes: the Cyrillic value has six bytes and satisfies
  // len=3. With omitempty an empty value skips the rules after it, so gt=5 is not applied. The
  // other string rules here reject an empty value by themselves.
  const Case cases[] = {
      {"   ", "not_only_spaces-custom", false},
      {" a", "not_only_spaces-custom", true},
      {"", "not_only_spaces-custom", false},
      {"user.name@x-y_z", "username-custom", true},
      {"user name", "username-custom", false},
      {"", "username-custom", false},
      {"Pa$$w0rd!#%@", "password-custom", true},
      {"pass word", "password-custom", false},
      {"abc", "gt=2", true},
      {"ab", "gt=2", false},
      {"\xd0\xb6\xd0\xb6\xd0\xb6", "len=3", true},  // three Cyrillic letters, six bytes
      {"b", "oneof=a b c", true},
      {"d", "oneof=a b c", false},
      {"", "omitempty,gt=5", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value + " / " + tc.rules);
    core::Error err = rest.ValidateVar(core::Context::Background(), tc.value, tc.rules);
    EXPECT_EQ(!err, tc.ok) << err.Text();
    if (err) {
      const http::ServiceError* se = http::FindServiceError(err);
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Type, "validation error");
    }
  }
  EXPECT_FALSE(rest.ValidateVar(core::Context::Background(), std::int64_t{5}, "gt=0,lte=5"));
  core::Error err = rest.ValidateVar(core::Context::Background(), std::int64_t{0}, "gt=0");
  ASSERT_TRUE(err);
  // A single value has no field name, so its failure is filed under an empty path. The condition
  // is the rule's parameter as text.
  EXPECT_EQ(http::FindServiceError(err)->Errors.text, R"({"":{"key":"gt","condition":"0"}})");
}

TEST_F(RestTest, DeclarationFaultsAreNotBlamedOnTheClient) {
  // An unknown rule gives a service error of type "bad request" with a source error, unlike the
  // "validation error" of a value that breaks a known rule. A rule naming an unknown member throws
  // std::logic_error instead.
  core::Error err = rest.ValidateVar(core::Context::Background(), std::string("x"), "nosuchrule");
  ASSERT_TRUE(err);
  const http::ServiceError* se = http::FindServiceError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Type, "bad request");
  EXPECT_EQ(se->Message, "validation error");
  EXPECT_TRUE(se->SourceError);
  BadDeclaration rec;
  EXPECT_THROW((void)rest.Validate(core::Context::Background(), rec), std::logic_error);
}

TEST_F(RestTest, BindUriFillsFromPathParameters) {
  http::Request req;
  testhttp::RecordingWriter w;
  http::Exchange ex(req, w, core::Context::Background());
  ex.Params() = {{"id", "42"}, {"page_name", "first"}};
  ArchiveUri uri;
  EXPECT_FALSE(rest.BindUri(ex, uri));
  EXPECT_EQ(uri.id, "42");
  EXPECT_EQ(uri.page_name, "first");
  // The assignment replaces the whole parameter list, so page_name is now absent. Binding into a
  // new struct keeps the earlier "first" from satisfying the rule.
  ex.Params() = {{"id", "42"}};
  ArchiveUri partial;
  core::Error err = rest.BindUri(ex, partial);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("rest_service service BindUri Validate failed: "));
}

TEST_F(RestTest, StructLevelRules) {
  http::ValidationService v;
  // The callback adds its failures to those of the field rules, giving path, rule and condition.
  // Here id "1" passes its own rules and 500 exceeds 100, so the limit entry is the only one.
  v.RegisterStructValidation<IdRecord>([](const IdRecord& r, http::StructLevel& sl) {
    if (r.limit > 100) sl.ReportError("limit", "lte", "100");
  });
  IdRecord rec{"1", 500};
  core::Error err = v.Validate(core::Context::Background(), rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(http::FindServiceError(err)->Errors.text,
            R"({"limit":{"key":"lte","condition":"100"}})");
}

TEST_F(RestTest, UserLanguage) {
  struct Case {
    const char* header;
    const char* want;
    int status;  // 200: not answered
  };
  // The entry with the highest weight wins and a missing q counts as 1: ru-RU beats en at 0.5, and
  // de-DE at 0.9 beats en at 0.4. The result is the primary part in lower case. A malformed weight
  // or tag gives an empty result and a 500 answer.
  const Case cases[] = {
      {"", "", 200},          {"ru-RU,en;q=0.5", "ru", 200}, {"en;q=0.4, de-DE;q=0.9", "de", 200},
      {"FIL-PH", "fil", 200}, {"en;q=abc", "", 500},         {"e n", "", 500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    http::Request req;
    // An empty string stands for a request without the header, not for one with an empty value.
    if (*tc.header) req.headers.Add("Accept-Language", tc.header);
    testhttp::RecordingWriter w;
    http::Exchange ex(req, w, core::Context::Background());
    EXPECT_EQ(rest.GetUserLang(ex), tc.want);
    EXPECT_EQ(w.status, tc.status);
  }
}

}  // namespace
