// The driver's per-row cost without a server: framing, DataRow parsing and value decoding of
// 8 mixed columns, fed from memory in 64 KiB reads as the socket adapter does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "vertica/protocol.h"
#include "vertica/timezone.h"
#include "vertica/types.h"

namespace {

// Appends the high byte first, as the protocol's integers are laid out: 300 becomes 00 00 01 2C.
void PutU32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}

// 10,000 DataRow messages shaped like the benchmark table's rows.
std::string MakeStream(std::size_t rows) {
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) {
    // One value for each entry of kOids, in the same order; a column added here needs its type
    // there.
    std::vector<std::string> values = {std::to_string(i),
                                       std::to_string(i % 1000),
                                       std::to_string(i * 1.25),
                                       std::to_string(i % 100000) + ".25",
                                       "name_" + std::to_string(i),
                                       i % 2 ? "t" : "f",
                                       "2024-05-01",
                                       "2024-05-01 10:20:30.123456+00"};
    std::string body;
    // The column count is a two-byte integer, high byte first: 0, then 8.
    body.push_back(0);
    body.push_back(static_cast<char>(values.size()));
    for (const auto& v : values) {
      PutU32(body, static_cast<std::uint32_t>(v.size()));
      body += v;
    }
    out.push_back('D');
    // The length counts its own four bytes but not the leading type byte.
    PutU32(out, static_cast<std::uint32_t>(body.size() + 4));
    out += body;
  }
  return out;
}

// Matched to MakeStream's values by position.
constexpr std::uint32_t kOids[8] = {6, 6, 7, 16, 9, 5, 10, 13};

void BM_ReadRows(benchmark::State& state) {
  const bool decode = state.range(0) != 0;
  const std::size_t rows = 10000;
  const std::string stream = MakeStream(rows);
  vertica::protocol::DataRow row;
  const vertica::SessionZone zone;  // UTC, kept by the connection as here
  for (auto _ : state) {
    vertica::protocol::FrameBuffer frames;
    std::size_t fed = 0;
    std::size_t seen = 0;
    while (seen < rows) {
      auto next = frames.Next();
      if (next && *next) {
        (void)row.Reset((*next)->body);
        ++seen;
        for (std::size_t c = 0; c < row.Size(); ++c) {
          if (decode) {
            auto v = vertica::types::DecodeText(kOids[c], *row.Get(c), zone);
            benchmark::DoNotOptimize(v);
          } else {
            benchmark::DoNotOptimize(row.Get(c));
          }
        }
        continue;
      }
      std::span<char> space = frames.WritableSpace(64 * 1024);
      std::size_t n = std::min(space.size(), stream.size() - fed);
      std::memcpy(space.data(), stream.data() + fed, n);
      frames.Commit(n);
      fed += n;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadRows)->Arg(0)->Arg(1)->ArgName("decode");

// TIMESTAMP values (no offset in the text) decoded in the session's zone: a fixed offset, or
// Europe/Berlin looked up at each value. `spread` 0: the values of one day (one offset span);
// 1: a day of each month of 2024 in turn, so that consecutive values change span; 2: each
// value in another year of 1900..2099 (a zone lookup for nearly every value).
void BM_DecodeTimestamp(benchmark::State& state) {
  const bool named = state.range(0) != 0;
  const int spread = static_cast<int>(state.range(1));
  const vertica::SessionZone zone =
      named ? *vertica::SessionZone::FromName("Europe/Berlin")
            : vertica::SessionZone(std::chrono::hours(1));
  std::vector<std::string> texts;
  for (int i = 0; i < 1200; ++i) {
    const int month = spread != 0 ? i % 12 + 1 : 5;
    const int year = spread == 2 ? 1900 + (i * 7) % 200 : 2024;
    texts.push_back(std::to_string(year) + "-" + std::string(month < 10 ? "0" : "") +
                    std::to_string(month) +
                    "-01 " + std::to_string(10 + i % 10) + ":20:30.123456");
  }
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto v = vertica::types::DecodeText(vertica::types::oid::kTimestamp, text, zone);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_DecodeTimestamp)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->ArgNames({"named", "spread"});

}  // namespace

BENCHMARK_MAIN();
