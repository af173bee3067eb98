// Cost of turning result rows into a load-data chunk's JSON text: eight columns per row
// (integer, float, two texts, flag, date-time, numeric as float, a NULL), keys from a
// RowLayout worked out once, 10,000 rows per chunk as the platform asks for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "plugin/model.h"
#include "plugin/rows.h"

namespace {

// Times the conversion of prepared rows into the JSON of one chunk. The layout holds the encoded
// keys and their order; for each row the loop walks its entries, writes the key and picks the
// value by the entry's column number. The chunk is emptied and filled again in each iteration.
struct SourceRow {
  std::int64_t id;
  double amount;
  std::string name;
  std::string comment;
  bool active;
  std::chrono::sys_time<std::chrono::microseconds> created;
  double price;
};

std::vector<SourceRow> MakeRows(std::size_t n) {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> money(-1e6, 1e6);
  const char* names[] = {"Alice", "Борис", "Chloé", "Dmitri", "Eve & Co", "日本語の名前"};
  std::vector<SourceRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The step of 1,001 microseconds varies the fraction of a second: row 1 ends in .001001. The
    // price has up to two decimals, so row 1234 gets 12.34.
    rows.push_back({static_cast<std::int64_t>(i) * 7919, money(gen), names[i % 6],
                    i % 5 == 0 ? "line one\nline \"two\" <b>" : "plain text comment value",
                    i % 2 == 0,
                    std::chrono::sys_time<std::chrono::microseconds>(
                        std::chrono::microseconds(1700000000'000000LL + i * 1001)),
                    static_cast<double>(i % 10000) / 100});
  }
  return rows;
}

void BM_ChunkOfRows(benchmark::State& state) {
  const std::size_t perChunk = static_cast<std::size_t>(state.range(0));
  const auto source = MakeRows(perChunk);
  // A name's position here is its case number in the switch below: "created" is 5, and "note", at
  // 7, falls to the default and becomes null. Change the list and the switch together.
  const plugin::RowLayout layout(
      {"id", "amount", "name", "comment", "active", "created", "price", "note"});
  plugin::DataChunk chunk;
  std::size_t bytes = 0;
  for (auto _ : state) {
    chunk.Data.SetEmpty();
    plugin::RowJsonWriter w(chunk.Data);
    for (const auto& r : source) {
      w.BeginRow();
      for (const auto& e : layout.Entries()) {
        // The key was encoded when the layout was built, so that work is not repeated for each
        // row.
        w.EncodedKey(e.encodedKey);
        switch (e.column) {
          case 0: w.Int(r.id); break;
          case 1: w.Double(r.amount); break;
          case 2: w.String(r.name); break;
          case 3: w.String(r.comment); break;
          case 4: w.Bool(r.active); break;
          case 5: w.DateTime(r.created, 3 * 3600); break;
          case 6: w.Double(r.price); break;
          default: w.Null(); break;
        }
      }
      w.EndRow();
    }
    bytes += chunk.Data.Elements().size();
    benchmark::DoNotOptimize(chunk.Data.Elements().data());
  }
  // Items are rows, not chunks: 10 iterations of 10,000 rows count as 100,000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perChunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ChunkOfRows)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
