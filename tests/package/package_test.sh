#!/usr/bin/env bash
# Builds the Debian package from the given binary and checks it as an operator would meet it:
# its file list and control fields, dependencies computed from the binary, lintian, the
# hardening of the binary (hardening-check), the units (systemd-analyze verify, where systemd is
# installed), the restarts of the postinst, then the unpacked binary itself.
#   package_test.sh SOURCE_DIR BINARY
# Exit 77 (skipped) only when dpkg-deb is missing.
set -uo pipefail
source_dir="$1"
binary="$2"

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIPPED: dpkg-deb is missing (Debian's dpkg); the package cannot be built here"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/dv-package-test-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check_eq() {  # what, expected, actual
  if [[ "$2" != "$3" ]]; then fail "$1: expected [$2], got [$3]"; fi
}

# The program's view of itself, with a log and a configuration that cannot touch the machine's.
run_binary() {  # binary, arguments...
  local bin="$1"; shift
  QUARRENDEL_PLUGIN_VERTICA_LOG_PATH="$work/run.log" "$bin" "$@" 2>>"$work/stderr"
}

deb="$("$source_dir/scripts/package" --binary "$binary" --output "$work/out")" || {
  echo "FAIL: scripts/package failed"
  exit 1
}
# The same binary gives the same bytes (time stamps come from the last commit).
again="$("$source_dir/scripts/package" --binary "$binary" --output "$work/again")" || fail "the second scripts/package failed"
cmp -s "$deb" "$again" || fail "two packages of one binary differ"
version="$(run_binary "$binary" --config "$work/none.json" version)"
version="${version#Version: }"
arch="$(dpkg --print-architecture)"
check_eq "package file name" "database-vertica_${version}_${arch}.deb" "$(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
check_eq "Package" "database-vertica" "$(field Package)"
check_eq "Version" "$version" "$(field Version)"
check_eq "Architecture" "$arch" "$(field Architecture)"
depends="$(field Depends)"
# The package names of Depends, one a line.
depends_names="$(tr ',' '\n' <<<"$depends" | awk '{print $1}')"
# Every library the binary needs is provided by a package the package depends on.
while read -r lib path; do
  owner=""
  for candidate in "$path" "$(realpath "$path")" "/usr$path" "${path#/usr}"; do
    owner="$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1)"
    [[ -n $owner ]] && break
  done
  if [[ -z $owner ]]; then
    fail "no package owns $lib ($path)"
  elif ! grep -qxF "$owner" <<<"$depends_names"; then
    fail "Depends [$depends] lacks $owner, which provides $lib"
  fi
done < <(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
grep -qx adduser <<<"$depends_names" || fail "Depends lacks adduser (the postinst creates the user)"
grep -qx procps <<<"$depends_names" || fail "Depends lacks procps (the units reload with /bin/kill)"

# The files, exactly.
expected_files="$(sort <<'EOF'
./etc/quarrendel/platform/plugins/database-vertica/config.json
./lib/systemd/system/database-vertica.service
./lib/systemd/system/database-vertica@.service
./usr/bin/database-vertica
./usr/share/doc/database-vertica/README.Debian.gz
./usr/share/doc/database-vertica/README.md.gz
./usr/share/doc/database-vertica/changelog.gz
./usr/share/doc/database-vertica/copyright
./usr/share/doc/database-vertica/examples/alert-rules.test.yml
./usr/share/doc/database-vertica/examples/alert-rules.yml
./usr/share/doc/database-vertica/examples/instance.json.example
./usr/share/doc/database-vertica/runbook.md
./usr/share/man/man1/database-vertica.1.gz
EOF
)"
actual_files="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"
check_eq "file list" "$expected_files" "$actual_files"
owners="$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)"
check_eq "owner of every file" "root/root" "$owners"
listing="$(dpkg-deb -c "$deb")"
grep -q '^-rwxr-xr-x .* ./usr/bin/database-vertica$' <<<"$listing" || fail "the binary is not 0755"

# The configuration is a conffile, so upgrades keep an operator's edits.
dpkg-deb -e "$deb" "$work/control"
check_eq "conffiles" "/etc/quarrendel/platform/plugins/database-vertica/config.json" "$(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script is missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# lintian: no error and none of its hardening tags, informational ones included (the rest is
# printed for the reader).
lintian_out="$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1)"
[[ -n $lintian_out ]] && echo "lintian: $lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi
hardening_tags="$(grep -o 'hardening-[a-z-]*' <<<"$lintian_out" | sort -u | tr '\n' ' ')"
[[ -z $hardening_tags ]] || fail "lintian reports $hardening_tags"

# Unpack into a temporary root.
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/lib/systemd/system/database-vertica.service"
template="$root/lib/systemd/system/database-vertica@.service"

# What the unit promises: the user the postinst creates, a restart after a failure, a stop
# timeout above the service's own 30 s, the sandbox.
unit_value() { sed -n "s/^$2=//p" "$1" | tail -1; }
for u in "$unit" "$template"; do
  name="$(basename "$u")"
  check_eq "$name Type" "simple" "$(unit_value "$u" Type)"
  check_eq "$name User" "database-vertica" "$(unit_value "$u" User)"
  check_eq "$name Restart" "on-failure" "$(unit_value "$u" Restart)"
  check_eq "$name KillSignal" "SIGTERM" "$(unit_value "$u" KillSignal)"
  stop="$(unit_value "$u" TimeoutStopSec)"
  [[ $stop =~ ^([0-9]+)s?$ ]] && ((BASH_REMATCH[1] > 30)) || fail "$name TimeoutStopSec=$stop is not above 30 s"
  for setting in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" LogsDirectory=database-vertica; do
    grep -qx "$setting" "$u" || fail "$name lacks $setting"
  done
done
check_eq "template's own environment file" "-/etc/default/database-vertica-%i" \
  "$(sed -n 's/^EnvironmentFile=//p' "$template" | tail -1)"
grep -q 'adduser --system' "$work/control/postinst" && grep -qx 'USER_NAME=database-vertica' "$work/control/postinst" ||
  fail "the postinst does not create the units' user"
check_eq "unit ExecStart" "/usr/bin/database-vertica --config /etc/quarrendel/platform/plugins/database-vertica/config.json run" \
  "$(unit_value "$unit" ExecStart)"
check_eq "template ExecStart" "/usr/bin/database-vertica --config /etc/quarrendel/platform/plugins/database-vertica/%i.json run" \
  "$(unit_value "$template" ExecStart)"

# systemd-analyze verify in the unpacked root (with the machine's units beside ours, so that
# the targets they name exist); it exits 0 on unknown keys and bad values, so any output fails.
if command -v systemd-analyze >/dev/null && [[ -d /lib/systemd/system ]]; then
  cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
  install -D -m 0755 "$(type -P kill)" "$root/bin/kill"  # ExecReload= names it
  for u in database-vertica.service database-vertica@a.service; do
    out="$(systemd-analyze verify --root="$root" "/lib/systemd/system/$u" 2>&1)"
    status=$?
    if ((status != 0)) || [[ -n $out ]]; then fail "systemd-analyze verify $u: $out"; fi
  done
else
  echo "systemd-analyze is missing: the units were not verified"
fi

# The packaged binary carries every protection of Debian's hardened builds. hardening-check's
# control-flow check reads the IBT/SHSTK property of the whole executable, which the linker
# drops because Debian 12's C start files (Scrt1.o, crti.o, crtn.o) carry none: it fails for
# every binary linked there. So that check is replaced by what it stands for: the program's own
# code has control-flow protection (an endbr64 landing pad at each of its thousands of
# functions; a build without -fcf-protection has only the start files' two).
if command -v hardening-check >/dev/null; then
  hardening="$(hardening-check --nocfprotection "$root/usr/bin/database-vertica" 2>&1)" ||
    fail "hardening-check: $hardening"
else
  fail "hardening-check is missing (package devscripts; scripts/setup installs it)"
fi
landing_pads="$(objdump -d --no-show-raw-insn "$root/usr/bin/database-vertica" | grep -c endbr64)"
((landing_pads > 1000)) || fail "the binary has $landing_pads endbr64 landing pads: built without -fcf-protection"

# What the postinst starts and restarts, run against stand-ins of systemd's tools that record
# their calls, in a mount namespace of its own whose /run says that systemd runs. The stand-in
# systemctl lists the instances below as systemctl would, honouring --state and --all.
stubs="$work/stubs"
mkdir -p "$stubs"
cat > "$work/instances" <<'UNITS'
database-vertica@a.service loaded active running
database-vertica@b.service loaded active running
database-vertica@c.service loaded failed failed
database-vertica@d.service loaded activating auto-restart
database-vertica@e.service loaded inactive dead
UNITS
cat > "$stubs/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >> "$work/calls"
[ "\$1" = list-units ] || [ "\$2" = list-units ] || exit 0
state=""; all=""
for arg in "\$@"; do
  case "\$arg" in --state=*) state="\${arg#--state=}" ;; --all) all=1 ;; esac
done
awk -v state="\$state" -v all="\$all" '
  (state != "" && \$2 != state && \$3 != state && \$4 != state) { next }
  (state == "" && all == "" && \$3 == "inactive") { next }
  { print \$1, \$2, \$3, \$4, "Vertica data-source connector" }' "$work/instances"
STUB
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >> "%s/calls"\n' "$work" > "$stubs/deb-systemd-invoke"
printf '#!/bin/sh\necho "deb-systemd-helper $*" >> "%s/calls"\n' "$work" > "$stubs/deb-systemd-helper"
# The user exists and dpkg-statoverride "owns" the paths, so nothing on this machine changes.
printf '#!/bin/sh\nexit 0\n' > "$stubs/getent"
printf '#!/bin/sh\nexit 0\n' > "$stubs/dpkg-statoverride"
printf '#!/bin/sh\necho "adduser $*" >> "%s/calls"\n' "$work" > "$stubs/adduser"
chmod +x "$stubs"/*
run_postinst() {  # arguments of the postinst; prints the calls of the service tools it made
  rm -f "$work/calls"
  unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
    exec env PATH="$1:$PATH" sh "$2" configure $3' sh "$stubs" "$work/control/postinst" "$1" >/dev/null 2>"$work/postinst.err" ||
    { echo "postinst configure $1 failed: $(cat "$work/postinst.err")"; return; }
  grep -E '^deb-systemd-invoke|^adduser' "$work/calls"
}
if [[ $(id -u) -eq 0 ]]; then
  check_eq "postinst of an upgrade: the unit and every running instance restart" \
    "deb-systemd-invoke restart database-vertica.service
deb-systemd-invoke restart database-vertica@a.service
deb-systemd-invoke restart database-vertica@b.service" "$(run_postinst 2.8.1)"
  check_eq "postinst of a first install: the unit starts" \
    "deb-systemd-invoke start database-vertica.service" "$(run_postinst "")"
else
  echo "the postinst was not run: it needs root for a mount namespace of its own"
fi

# The unpacked binary runs and reports the packaged version.
check_eq "unpacked version" "Version: $version" \
  "$(run_binary "$root/usr/bin/database-vertica" --config "$work/none.json" version)"
# The shipped configuration is read without complaint and differs from the built-in defaults
# only in the log file, which it puts into the unit's log folder, in the shutdown grace, and in
# keeping database sessions between requests (database.idle_timeout 30). (echo writes no log record,
# so nothing is created there.)
conffile="$root/etc/quarrendel/platform/plugins/database-vertica/config.json"
shipped="$("$root/usr/bin/database-vertica" --config "$conffile" \
  echo --format env 2>"$work/shipped.err" | grep = | sort)"
grep -q 'MergeInConfig failed' "$work/shipped.err" && fail "the shipped configuration was not read: $(cat "$work/shipped.err")"
defaults="$(run_binary "$root/usr/bin/database-vertica" --config "$work/none.json" echo --format env | grep = | sort)"
expected="$(sed -e 's|^QUARRENDEL_PLUGIN_VERTICA_LOG_PATH=.*|QUARRENDEL_PLUGIN_VERTICA_LOG_PATH=/var/log/database-vertica/database-vertica.log|' \
  -e 's|^QUARRENDEL_PLUGIN_VERTICA_HTTP_SHUTDOWN_GRACE=.*|QUARRENDEL_PLUGIN_VERTICA_HTTP_SHUTDOWN_GRACE=20|' \
  -e 's|^QUARRENDEL_PLUGIN_VERTICA_DATABASE_IDLE_TIMEOUT=.*|QUARRENDEL_PLUGIN_VERTICA_DATABASE_IDLE_TIMEOUT=30|' <<<"$defaults" | sort)"
check_eq "shipped configuration" "$expected" "$shipped"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $(basename "$deb") passed every check"
