#!/usr/bin/env bash
# The Debian package as a user gets it: builds it from the release build,
# runs lintian on it, installs it with dpkg -i, checks what it installed (run
# paths, owners and modes, the units, --version, check on the example settings,
# the installed gateway for a few seconds against the installed azure-local),
# purges it and checks that nothing is left but the system user, which Debian
# keeps. Needs root. Where the kernel allows it, all of this happens in a
# throw-away root: overlays of /etc, /usr and /var in a mount namespace of the
# test's own, gone when it ends; elsewhere on the machine itself, which is then
# left as found (the user too, when this run made it). CI runs it after the
# release tests.
# Usage: bash scripts/package-test.sh [PACKAGE.deb]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
say() { echo "package-test: $*"; }

# Every ELF file of a folder: its run path holds only $ORIGIN-relative entries,
# none empty (the loader reads an empty entry as the current folder).
check_run_paths() {
  local file entry paths entries
  for file in "$@"; do
    [[ -f $file ]] && head -c 4 "$file" | grep -q ELF || continue
    paths=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    [[ -n $paths ]] || continue
    IFS=: read -ra entries <<<"$paths:"
    for entry in "${entries[@]}"; do
      [[ $entry == '$ORIGIN' || $entry == '$ORIGIN/'* ]] || fail "$file has the run path '$paths'"
    done
  done
}

[[ $(id -u) -eq 0 ]] || { echo "package-test: needs root (dpkg -i)" >&2; exit 2; }
if dpkg-query -W -f='${Status}' skyvane 2>/dev/null | grep -q "ok installed"; then
  echo "package-test: a skyvane package is installed already; this test would replace it" >&2
  exit 2
fi
deb=${1:-$(bash "$top/scripts/package.sh" | tail -n 1)}

overlay_code=3  # from the namespace: no overlay possible, test on the machine
if [[ -z ${SKYVANE_PACKAGE_TEST_LAYER:-} ]]; then
  if unshare --mount true 2>/dev/null; then
    layer=$(mktemp -d)
    set +e
    SKYVANE_PACKAGE_TEST_LAYER=$layer unshare --mount --propagation private bash "$0" "$deb"
    code=$?
    set -e
    rmdir "$layer"
    [[ $code -eq $overlay_code ]] || exit "$code"
  fi
  say "no throw-away root here: the test installs on this machine"
else
  layer=$SKYVANE_PACKAGE_TEST_LAYER
  mount -t tmpfs skyvane-package-test "$layer" || exit $overlay_code
  for dir in etc usr var; do
    mkdir -p "$layer/$dir/upper" "$layer/$dir/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layer/$dir/upper,workdir=$layer/$dir/work" "/$dir" ||
      exit $overlay_code
  done
  say "in a throw-away root: /etc, /usr and /var are overlays that end with this test"
fi
say "package $(basename "$deb")"

set +e
findings=$(lintian --fail-on error "$deb" 2>&1)
code=$?
set -e
grep -v "root privileges" <<<"$findings" || true
[[ $code -eq 0 ]] || fail "lintian reports errors"

user_existed=no
getent passwd skyvane >/dev/null && user_existed=yes
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  dpkg --purge skyvane >/dev/null 2>&1 || true
  if [[ $user_existed == no ]] && getent passwd skyvane >/dev/null; then deluser --system --quiet skyvane 2>/dev/null || true; fi
  if getent group skyvane >/dev/null && [[ $user_existed == no ]]; then delgroup --system --quiet skyvane 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb" >/dev/null || fail "dpkg -i"

# --version names the revision.
version=$(/usr/bin/skyvane-gateway --version)
[[ $version =~ ^skyvane-gateway\ [0-9.]+\ \(revision\ [0-9a-f]+ ]] || fail "--version said '$version'"
for program in tarvo-runtime tarvo-ctl azure-local; do
  "/usr/bin/$program" --version | grep -q "revision" || fail "$program --version"
done
say "$version"

# Only $ORIGIN-relative run paths, and the programs find every library.
installed=(/usr/bin/skyvane-gateway /usr/bin/tarvo-runtime /usr/bin/tarvo-ctl /usr/bin/azure-local /usr/lib/skyvane/*.so)
check_run_paths "${installed[@]}"
for file in "${installed[@]}"; do
  if ldd "$file" | grep -q "not found"; then fail "$file: $(ldd "$file" | grep 'not found' | head -n 1)"; fi
done
check_run_paths "$(dirname "$deb")"/bin/*
say "run paths: \$ORIGIN only, installed and in the build folder"

# Owners and modes.
[[ $(stat -c '%a %U %G' /etc/skyvane/skyvane.ini) == "640 root skyvane" ]] ||
  fail "/etc/skyvane/skyvane.ini is $(stat -c '%a %U %G' /etc/skyvane/skyvane.ini)"
[[ $(stat -c '%a %U %G' /var/lib/skyvane) == "750 skyvane skyvane" ]] ||
  fail "/var/lib/skyvane is $(stat -c '%a %U %G' /var/lib/skyvane)"
[[ $(stat -c '%a %U %G' /var/lib/skyvane/spool) == "750 skyvane skyvane" ]] ||
  fail "/var/lib/skyvane/spool is $(stat -c '%a %U %G' /var/lib/skyvane/spool)"
grep -qx /etc/skyvane/skyvane.ini /var/lib/dpkg/info/skyvane.conffiles || fail "skyvane.ini is no conffile"
say "settings 0640 root:skyvane, state and spool folders 0750"

# The units, where systemd can check them.
if ! command -v systemd-analyze >/dev/null; then
  say "systemd-analyze verify cannot run here: systemd is not installed"
elif out=$(systemd-analyze verify /usr/lib/systemd/system/skyvane-gateway.service \
         /usr/lib/systemd/system/tarvo-runtime.service 2>&1); then
  say "systemd-analyze verify: clean"
elif grep -q "skyvane\|tarvo" <<<"$out" && ! grep -qi "bus\|not booted\|system has not been" <<<"$out"; then
  fail "systemd-analyze verify: $out"
else
  say "systemd-analyze verify cannot run here: $(head -n 1 <<<"$out")"
fi

# check on the installed example: only its placeholder keys, named.
set +e
found=$(runuser -u skyvane -- /usr/bin/skyvane-gateway check --ini /etc/skyvane/skyvane.ini \
        --simulate /etc/skyvane/tarvo-project.json)
code=$?
set -e
expected="/etc/skyvane/skyvane.ini: [CONNECTIONS] CONN_0: SharedAccessKey is still the placeholder PUT-THE-KEY-HERE
/etc/skyvane/skyvane.ini: [CONNECTIONS] CONN_1: SharedAccessKey is still the placeholder PUT-THE-KEY-HERE"
[[ $code -eq 1 && $found == "$expected" ]] || fail "check on the example said ($code): $found"
say "check names the example's placeholder keys, nothing else"

# The installed gateway against the installed azure-local for a few seconds.
mkfifo "$work/quit"
/usr/bin/azure-local --port 0 --quit-on-eof <"$work/quit" >"$work/azure-local.out" 2>&1 &
pids+=($!)
exec 9>"$work/quit"
for _ in $(seq 100); do grep -q '^PORT ' "$work/azure-local.out" && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/azure-local.out")
[[ -n $port ]] || fail "azure-local did not start: $(cat "$work/azure-local.out")"
cat >"$work/settings.ini" <<INI
[Azure]
INTEGRITYPERIOD=5
[VARIABLES]
COUNT=2
NAME_0=Plant#Tank1.Level
NAME_1=Plant#Pump1.Speed
[CONNECTIONS]
COUNT=1
CONN_0=Endpoint=sb://127.0.0.1:$port/;SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey=azure-local-key;UseDevelopmentEmulator=true
QUEUE_0=values
MODE_0=0
FORMAT_0=1
INI
chmod 600 "$work/settings.ini"
/usr/bin/skyvane-gateway check --ini "$work/settings.ini" --simulate /etc/skyvane/tarvo-project.json >/dev/null ||
  fail "check refuses the test's settings"
XDG_STATE_HOME="$work/state" /usr/bin/skyvane-gateway run --ini "$work/settings.ini" \
  --simulate /etc/skyvane/tarvo-project.json --duration 4 --status-interval 1 --metrics-file "$work/gateway.prom" \
  >"$work/gateway.out" 2>&1 || fail "the installed gateway: $(tail -n 5 "$work/gateway.out")"
sent=$(sed -n 's/^skyvane_gateway_rows_sent_total \([0-9]*\).*/\1/p' "$work/gateway.prom")
received=$(curl -sf "http://127.0.0.1:$port/_control/stats" | sed -n 's/.*"rows": *\([0-9]*\).*/\1/p')
exec 9>&-
[[ ${sent:-0} -gt 0 ]] || fail "the installed gateway sent nothing: $(tail -n 5 "$work/gateway.out")"
[[ ${received:-0} -ge $sent ]] || fail "azure-local received ${received:-0} rows of $sent sent"
say "the installed gateway sent $sent rows, azure-local received $received"

# Purge: nothing left but the system user.
dpkg --purge skyvane >/dev/null || fail "dpkg --purge"
for path in /usr/bin/skyvane-gateway /usr/bin/tarvo-runtime /usr/bin/tarvo-ctl /usr/bin/azure-local /usr/lib/skyvane \
            /usr/share/skyvane /usr/share/doc/skyvane /usr/lib/systemd/system/skyvane-gateway.service \
            /usr/lib/systemd/system/tarvo-runtime.service /usr/share/man/man1/skyvane-gateway.1.gz /etc/skyvane \
            /var/lib/skyvane; do
  [[ ! -e $path ]] || fail "$path is left after purge"
done
! dpkg-statoverride --list /etc/skyvane/skyvane.ini >/dev/null || fail "a stat override is left after purge"
say "purged: nothing left but the system user"
