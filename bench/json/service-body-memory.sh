#!/usr/bin/env bash
# The service's resident peak while it binds one large body of tiny items (the worst case of
# expansion): starts the service binary, prints its resident memory before, the answer, and its
# resident peak and resident memory afterwards.
#   bench/json/service-body-memory.sh [build folder, default build/release] [megabytes, default 60]
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../service.sh
source bench/service.sh
build=${1:-build/release}
megabytes=${2:-60}
service=$build/src/cmd/database-vertica
[[ -x $service ]] || { echo "bench: $service is missing (build database-vertica)" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'bench_stop_service; rm -rf "$scratch"' EXIT
port=$(bench_free_port)
cat > "$scratch/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $port}, "log": {"path": "$scratch/service.log"},
 "discovery": {"url": "http://127.0.0.1:1"}}
JSON
python3 - "$scratch/body.json" "$megabytes" <<'PY'
import sys
size = int(sys.argv[2]) * 1000 * 1000
count = (size - 22) // 3
with open(sys.argv[1], "w") as f:
    f.write('{"connect_fields":[{}' + ',{}' * (count - 1) + ']}')
PY
bench_start_service "$service" "$scratch/config.json" "$port"
status_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$service_pid/status"; }
echo "body: $(stat -c %s "$scratch/body.json") bytes"
echo "resident before: $(( $(status_kb VmRSS) / 1024 )) MB"
start=$(date +%s.%N)
answer=$(curl -s -o "$scratch/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
  --data-binary @"$scratch/body.json" "http://127.0.0.1:$port/api/v1/table-list")
end=$(date +%s.%N)
echo "answer: $answer $(head -c 300 "$scratch/answer.json")"
echo "seconds: $(echo "$end - $start" | bc)"
echo "resident peak: $(( $(status_kb VmHWM) / 1024 )) MB"
echo "resident after: $(( $(status_kb VmRSS) / 1024 )) MB"
