#!/usr/bin/env bash
# Reads 1,000,000 rows of 8 mixed columns through the driver (via the Vertica-protocol test
# server) and, in the same run, with psql straight from PostgreSQL (COPY ... TO STDOUT), and
# prints rows/s, MB/s and the ratio driver/psql. Needs the test servers: scripts/test-env up.
#   bench/vertica/run.sh [build-dir]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
if [[ -z "${DV_TEST_VERTICA_PORT:-}" ]]; then
  # shellcheck disable=SC1091
  source build/test-env/env.sh
fi
bin="$build/bench/vertica/vertica_read_rows"
[[ -x "$bin" ]] || { echo "run.sh: build $bin first" >&2; exit 1; }

# bench.million_rows: the test server's fixture table, 1,000,000 rows of 8 columns (bigint, int,
# float, numeric(12,2), varchar, boolean, date, timestamptz).
table=bench.million_rows
query="select * from $table"
dsn="vertica://${DV_TEST_VERTICA_USER}:${DV_TEST_VERTICA_PASSWORD}@${DV_TEST_VERTICA_HOST}:${DV_TEST_VERTICA_PORT}/${DV_TEST_VERTICA_DATABASE}"

now() { date +%s.%N; }

"$bin" "$dsn" "$query" raw | tee /tmp/dv-bench-raw.txt
"$bin" "$dsn" "$query" decode | tee /tmp/dv-bench-decode.txt

start=$(now)
psql "$DV_TEST_PG_CONNINFO" -X -q -c "COPY $table TO STDOUT" > /dev/null
end=$(now)
bytes=$(psql "$DV_TEST_PG_CONNINFO" -X -q -c "COPY $table TO STDOUT" | wc -c)
awk -v s="$start" -v e="$end" -v b="$bytes" 'BEGIN {
  t = e - s; printf "psql COPY rows=1000000 MB=%.1f seconds=%.3f rows/s=%.0f MB/s=%.1f\n", b/1e6, t, 1e6/t, b/1e6/t }' |
  tee /tmp/dv-bench-psql.txt

for mode in raw decode; do
  awk -v mode="$mode" '
    FNR == 1 && FILENAME ~ /psql/ { for (i = 1; i <= NF; i++) if ($i ~ /^rows\/s=/) { split($i, a, "="); psql = a[2] } }
    FNR == 1 && FILENAME !~ /psql/ { for (i = 1; i <= NF; i++) if ($i ~ /^rows\/s=/) { split($i, a, "="); drv = a[2] } }
    END { printf "ratio driver(%s)/psql rows/s = %.2f\n", mode, drv / psql }' \
    "/tmp/dv-bench-$mode.txt" /tmp/dv-bench-psql.txt
done

# The codec alone (framing, rows, value decoding) from memory, for the client's share.
if [[ -x "$build/bench/vertica/vertica_codec_bench" ]]; then
  "$build/bench/vertica/vertica_codec_bench" --benchmark_min_time=0.5
fi
