// Throughput of the JSON writer on the row stream's shape: arrays of row objects with mixed
// values (integers, floats, text with and without escapes, flags, nulls, date-times).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "json/writer.h"

namespace {

// Measures the JSON writer at three levels: whole arrays of rows, one quoted string and bare
// doubles. MakeRows prepares the rows before timing starts and WriteRows turns them into a single
// array. The benchmarks append to a string that is cleared and reused, so data generation stays
// out of the figures.
struct Row {
  std::int64_t id;
  double amount;
  std::string name;
  std::string comment;
  bool active;
  bool hasNote;
  std::chrono::sys_seconds created;
  std::uint32_t nanos;
};

std::vector<Row> MakeRows(std::size_t n) {
  // The fixed seed gives the same amounts in each run, which keeps results comparable.
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> money(-1e6, 1e6);
  std::vector<Row> rows;
  rows.reserve(n);
  const char* names[] = {"Alice", "Борис", "Chloé", "Dmitri", "Eve & Co", "日本語の名前"};
  for (std::size_t i = 0; i < n; ++i) {
    // The remainders mix the cases: row 0 has the comment with escapes, is active and has a note,
    // while row 1 has none of these. The pattern of names, comments and flags repeats after 30
    // rows.
    rows.push_back(Row{static_cast<std::int64_t>(i) * 7919, money(gen), names[i % 6],
                       i % 5 == 0 ? "line one\nline \"two\" <b>" : "plain text comment value",
                       i % 2 == 0, i % 3 == 0,
                       std::chrono::sys_seconds(std::chrono::seconds(1700000000 + i)),
                       static_cast<std::uint32_t>((i * 1000) % 1000000000)});
  }
  return rows;
}

void WriteRows(json::Writer& w, const std::vector<Row>& rows) {
  w.BeginArray();
  for (const Row& r : rows) {
    // Keys in byte order, as row maps are written.
    w.BeginObject();
    w.Key("active");
    w.Bool(r.active);
    w.Key("amount");
    w.FiniteOrNull(r.amount);
    w.Key("comment");
    w.String(r.comment);
    w.Key("created");
    w.DateTime(r.created, r.nanos, 0);
    w.Key("id");
    w.Int(r.id);
    w.Key("name");
    w.String(r.name);
    w.Key("note");
    // The key is written either way, so each row has the same seven keys and only the value
    // changes.
    if (r.hasNote) {
      w.String("n/a");
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
}

void BM_WriteMixedRows(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<std::size_t>(state.range(0)));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();  // the buffer is reused between chunks, as the stream does
    json::Writer w(out);
    WriteRows(w, rows);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteMixedRows)->Arg(1000)->Arg(10000);

void BM_QuoteAsciiText(benchmark::State& state) {
  // No character here needs an escape, so this is quoting at its plainest. The byte count below
  // covers the text without its quotes.
  const std::string text(1024, 'x');
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_QuoteAsciiText);

void BM_ShortestDouble(benchmark::State& state) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> dist(-1e9, 1e9);
  // The values are drawn before the loop, and one iteration formats all 1,024 of them, hence the
  // factor in the item count.
  std::vector<double> values(1024);
  for (auto& v : values) v = dist(gen);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : values) json::Writer::AppendDouble(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_ShortestDouble);

}  // namespace

BENCHMARK_MAIN();
