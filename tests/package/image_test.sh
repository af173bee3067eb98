#!/usr/bin/env bash
# Builds the container image from the package of the given binary (scripts/image) and checks
# it as the platform runs it: with host networking on a free port given by the environment,
# the health check, the unprivileged user, the version, the log volume, the stop on SIGTERM,
# and what the service's layers hold (no build tools, no package lists). Prints the sizes.
#   image_test.sh SOURCE_DIR BINARY
# Exit 77 (skipped) only where no container engine can run a container; under CI (CI set)
# that fails instead. The base image stays for the next run; the test's own image goes.
set -uo pipefail
source_dir="$1"
binary="$2"
container="$source_dir/scripts/container"
base="${DV_IMAGE_BASE:-docker.io/library/debian:bookworm-slim}"

skip() {
  if [[ -n ${CI:-} ]]; then
    echo "FAIL: $* (under CI the image must be built and run)"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}
engine="$("$container" --engine 2>&1)" || skip "$engine"

work="$(mktemp -d "${TMPDIR:-/tmp}/dv-image-test-XXXXXX")"
name="dv-image-test-$$"
tag="localhost/database-vertica-test:$$"
cleanup() {
  "$container" rm -f -v "$name" >/dev/null 2>&1
  "$container" image rm -f "$tag" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check_eq() {  # what, expected, actual
  if [[ "$2" != "$3" ]]; then fail "$1: expected [$2], got [$3]"; fi
}
now_ms() { date +%s%3N; }

deb="$("$source_dir/scripts/package" --binary "$binary" --output "$work/deb")" || {
  echo "FAIL: scripts/package failed"
  exit 1
}
version="$(dpkg-deb -f "$deb" Version)"

started=$(now_ms)
if ! "$source_dir/scripts/image" --deb "$deb" --tag "$tag" >/dev/null 2>"$work/image.err"; then
  # A machine whose engine cannot run any container (no runtime, no cgroups) skips; a base, a
  # Containerfile or a package that does not build fails.
  if "$container" image inspect "$base" >/dev/null 2>&1 &&
    ! probe="$("$container" run --rm --network host "$base" true 2>&1)"; then
    skip "$engine cannot run a container here: ${probe##*$'\n'}"
  fi
  echo "FAIL: scripts/image failed:"
  tail -30 "$work/image.err"
  exit 1
fi
echo "image $tag built by $engine in $(( ($(now_ms) - started) / 1000 )) s"
inspect() { "$container" image inspect --format "$1" "$tag"; }

# The labels and the version the binary reports are the package's.
check_eq "version label" "$version" "$(inspect '{{index .Config.Labels "org.opencontainers.image.version"}}')"
check_eq "version command" "Version: $version" "$("$container" run --rm --network host "$tag" version 2>"$work/version.err")"
check_eq "exposed port" "map[6055/tcp:{}]" "$(inspect '{{.Config.ExposedPorts}}')"
check_eq "stop signal" "SIGTERM" "$(inspect '{{.Config.StopSignal}}')"
check_eq "volumes" "map[/var/log/database-vertica:{}]" "$(inspect '{{.Config.Volumes}}')"
check_eq "health check" "[CMD /usr/bin/database-vertica healthcheck]" "$(inspect '{{.Config.Healthcheck.Test}}')"

# The service with host networking on a free port, set (as every setting) by the environment.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
started=$(now_ms)
"$container" run -d --name "$name" --network host 2>"$work/run.err" \
  -e QUARRENDEL_PLUGIN_VERTICA_HTTP_HOST=127.0.0.1 -e QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT="$port" \
  -e QUARRENDEL_PLUGIN_VERTICA_DISCOVERY_URL=http://127.0.0.1:1 "$tag" >/dev/null ||
  { echo "FAIL: the container did not start"; exit 1; }
health=""
# Up within seconds; the bound only keeps a broken image from hanging the test.
for _ in $(seq 1 300); do
  health="$(curl -s -m 1 -o "$work/health" -w '%{http_code}' "http://127.0.0.1:$port/api/health-check")"
  [[ $health == 200 ]] && break
  [[ $("$container" inspect --format '{{.State.Running}}' "$name") == true ]] || break
  sleep 0.05
done
if [[ $health != 200 ]]; then
  echo "FAIL: no health check answer on port $port (last status [$health]); the container's output:"
  "$container" logs "$name" 2>&1 | tail -20
  exit 1
fi
echo "health check 200 on port $port after $(($(now_ms) - started)) ms"
check_eq "health check body" "{\"version\":\"$version\",\"success\":1}" "$(cat "$work/health")"
port_shown="$(curl -s "http://127.0.0.1:$port/api/module/v1/config" | python3 -c 'import json,sys; print(json.load(sys.stdin)["http"]["port"])')"
check_eq "http.port in the configuration endpoint" "$port" "$port_shown"

# The image's own health check: the binary asks the service on the port it was given.
if [[ $engine == podman ]]; then
  out="$("$container" healthcheck run "$name" 2>&1)" || fail "podman healthcheck run: $out"
fi
out="$("$container" exec "$name" /usr/bin/database-vertica healthcheck 2>&1)" ||
  fail "the healthcheck command in the container: $out"

# The service runs as the package's unprivileged user.
pid="$("$container" inspect --format '{{.State.Pid}}' "$name")"
uid="$(awk '/^Uid:/ {print $2 "," $3}' "/proc/$pid/status")"
user_uid="$("$container" exec "$name" getent passwd database-vertica | cut -d: -f3)"
[[ -n $user_uid && $user_uid != 0 ]] || fail "the image has no unprivileged user database-vertica ($user_uid)"
check_eq "real and effective user of the service" "$user_uid,$user_uid" "$uid"

# The log file of the shipped configuration is written into the volume.
"$container" exec "$name" test -s /var/log/database-vertica/database-vertica.log ||
  fail "no log file in /var/log/database-vertica"
check_eq "the log folder is a volume" "volume /var/log/database-vertica" \
  "$("$container" inspect --format '{{range .Mounts}}{{.Type}} {{.Destination}}{{end}}' "$name")"

# SIGTERM stops it with status 0 (the service drains in well under its 30 s; the bound only
# keeps a hang from blocking the test).
started=$(now_ms)
"$container" kill --signal TERM "$name" >/dev/null
status="$(timeout 30 "$container" wait "$name" 2>&1)"
stop_ms=$(($(now_ms) - started))
check_eq "exit status after SIGTERM" "0" "$status"
echo "stopped by SIGTERM in $stop_ms ms"

# What the service adds to the base: no compiler, build tool or headers, no package lists or
# caches, no package file.
base_layers="$("$container" image inspect --format '{{len .RootFS.Layers}}' "$base")"
if [[ $engine == podman ]]; then
  "$container" save --format docker-archive -o "$work/image.tar" "$tag" >/dev/null 2>&1
else
  "$container" save -o "$work/image.tar" "$tag" >/dev/null 2>&1
fi || fail "the image could not be saved"
mkdir -p "$work/saved"
tar -xf "$work/image.tar" -C "$work/saved" manifest.json
layers="$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print("\n".join(m[0]["Layers"][int(sys.argv[2]):]))' \
  "$work/saved/manifest.json" "$base_layers")"
[[ -n $layers ]] || fail "the image adds no layer to its base"
: > "$work/added"
for layer in $layers; do
  tar -xf "$work/image.tar" -C "$work/saved" "$layer"
  tar -tf "$work/saved/$layer" >> "$work/added"
done
grep -q '^usr/bin/database-vertica$' "$work/added" || fail "the service's layers do not hold usr/bin/database-vertica"
forbidden="$(grep -E '^usr/bin/(c\+\+|cc|gcc|g\+\+|cpp|ld|as|make|cmake|ninja|clang[^/]*|x86_64-linux-gnu-[^/]*)$|^usr/(lib/gcc|include)/.|^var/lib/apt/lists/[^/]+$|^var/cache/apt/.+\.(bin|deb)$|\.deb$' \
  "$work/added" | grep -vx 'var/lib/apt/lists/lock')"
[[ -z $forbidden ]] || fail "the service's layers hold build tools or package files: $(head -5 <<<"$forbidden" | tr '\n' ' ')"

size="$(inspect '{{.Size}}')"
base_size="$("$container" image inspect --format '{{.Size}}' "$base")"
echo "image size $((size / 1000000)) MB: base $((base_size / 1000000)) MB, the service's layers $(((size - base_size) / 1000000)) MB ($(wc -l < "$work/added") paths)"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "image $tag of package $(basename "$deb") passed every check"
