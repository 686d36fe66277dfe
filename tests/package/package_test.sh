#!/usr/bin/env bash
# The Debian package end to end (needs root):
#   package_test.sh BUILD_DIR SOURCE_DIR
# builds the package with CPack from the build, checks its contents, installs
# it with dpkg in a throwaway root (an overlay over / in a private mount and
# network namespace, so the machine itself is not touched), verifies the
# installed unit with systemd-analyze, runs the unit's command as the unit
# would (its user, groups, working directory, a clean environment) beside a
# private pcscd with the virtual reader, checks that GET / and getReaders
# answer, and purges the package again.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# ------------------------------------------------------------ inside the namespaces
if [[ ${1:-} == --inside ]]; then
  deb=$2 work=$3
  ip link set lo up
  mount -t tmpfs tmpfs "$work/overlay"
  mkdir -p "$work/overlay/upper" "$work/overlay/work" "$work/root"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$work/root"
  root=$work/root
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  in_root() { chroot "$root" "$@"; }

  cp "$deb" "$root/tmp/kaveli.deb"
  in_root dpkg -i /tmp/kaveli.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

  # What postinst made.
  [[ $(in_root getent passwd kaveli | cut -d: -f6,7) == /var/lib/kaveli:/usr/sbin/nologin ]] ||
    fail "no system user kaveli with home /var/lib/kaveli"
  [[ $(in_root stat -c '%U %G %a' /var/log/kaveli) == "kaveli kaveli 750" ]] ||
    fail "/var/log/kaveli: $(in_root stat -c '%U %G %a' /var/log/kaveli)"
  [[ $(in_root stat -c '%U' /var/lib/kaveli) == kaveli ]] || fail "/var/lib/kaveli not the user's"
  [[ -L $root/etc/systemd/system/multi-user.target.wants/kaveli.service ]] || fail "unit not enabled"

  # The installed unit, as systemd would load it: no warning at all.
  verify=$(systemd-analyze --root="$root" verify kaveli.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"

  unit=$root/lib/systemd/system/kaveli.service
  key() { sed -n "s/^$1=//p" "$unit"; }
  read -r -a exec_start <<<"$(key ExecStart)"
  user=$(key User) group=$(key Group) groups=$(key SupplementaryGroups | tr ' ' ,)
  workdir=$(key WorkingDirectory)
  [[ ${exec_start[*]} == "/usr/bin/Kaveli_Api --headless" ]] || fail "ExecStart: ${exec_start[*]}"

  # A private pcscd with the virtual reader at the system socket path. What
  # runs in the background is started by chroot directly (not through a shell
  # function, whose $! would be a subshell): chroot, setpriv and env each exec
  # the next program, so $! is the daemon's or the service's own PID.
  mkdir -p "$root/run/pcscd"
  printf 'FRIENDLYNAME "Kaveli S Virtual"\nDEVICENAME /dev/null:0x8C7B\nLIBPATH %s\nCHANNELID 0x8C7B\n' \
    /usr/lib/pcsc/drivers/serial/libifdvpcd.so >"$root/tmp/reader.conf"
  chroot "$root" pcscd --foreground --config /tmp/reader.conf >"$work/pcscd.log" 2>&1 &
  pcscd_pid=$!
  service_pid=
  # Ends one of ours by its PID: SIGTERM, then SIGKILL after 5 s; reaped.
  stop_pid() {
    local pid=$1
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }
  trap 'stop_pid "$service_pid"; stop_pid "$pcscd_pid"' EXIT
  for _ in $(seq 1 100); do [[ -S $root/run/pcscd/pcscd.comm ]] && break; sleep 0.1; done
  [[ -S $root/run/pcscd/pcscd.comm ]] || { cat "$work/pcscd.log"; fail "pcscd did not start"; }

  # The unit's command as the unit runs it (the test run's mark kept, so that
  # the test command can tell if it were left running).
  chroot "$root" setpriv --reuid="$user" --regid="$group" --groups="$groups" -- \
    env -i -C "$workdir" PATH=/usr/local/bin:/usr/bin:/bin KAVELI_TEST_RUN="${KAVELI_TEST_RUN:-}" \
    "${exec_start[@]}" >"$work/service.out" 2>&1 &
  service_pid=$!
  version=
  for _ in $(seq 1 100); do
    version=$(curl -fsS http://127.0.0.1:8000/ 2>/dev/null) && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.out"; fail "the service ended"; }
    sleep 0.1
  done
  [[ $version == *1.0.0* ]] || { cat "$work/service.out"; fail "GET / answered '$version'"; }
  readers=$(curl -fsS http://127.0.0.1:8000/api/kaveli/getReaders)
  expected='{"errorCode": 0, "message": "Thành công", "readerNames": ["Kaveli S Virtual 00 00", "Kaveli S Virtual 00 01"]}'
  [[ $readers == "$expected" ]] || fail "getReaders answered $readers"
  [[ $(in_root stat -c %U /var/log/kaveli/kaveli_api.log) == kaveli ]] || fail "no log in /var/log/kaveli"

  # kaveli-read from the package, as the same user.
  list=$(in_root setpriv --reuid="$user" --regid="$group" --clear-groups -- \
    env -i /usr/bin/kaveli-read --list)
  [[ $list == $'0\tKaveli S Virtual 00 00\tno card\n1\tKaveli S Virtual 00 01\tno card' ]] ||
    fail "kaveli-read --list: $list"
  # kaveli-verify from the package on the documented example.
  in_root env -i /usr/bin/kaveli-verify /usr/share/doc/kaveli/evidence/getEvidence-answer.json \
    --challenge 5A1E8C2B7D3F9064 >"$work/verify.out" 2>&1 ||
    { cat "$work/verify.out"; fail "kaveli-verify on the documented example"; }

  # The PID held is the service's own, and stopping it ends it.
  [[ $(cat "/proc/$service_pid/comm" 2>/dev/null) == Kaveli_Api ]] ||
    fail "PID $service_pid is not the service: $(cat "/proc/$service_pid/comm" 2>/dev/null)"
  stop_pid "$service_pid"
  ! kill -0 "$service_pid" 2>/dev/null || fail "the service $service_pid still runs"
  service_pid=
  in_root dpkg --purge kaveli >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
  for gone in /etc/kaveli /var/log/kaveli /var/lib/kaveli /usr/bin/Kaveli_Api \
      /etc/systemd/system/multi-user.target.wants/kaveli.service; do
    [[ ! -e $root$gone ]] || fail "$gone left after the purge"
  done
  echo "installed, served, purged"
  exit 0
fi

# ------------------------------------------------------------ outside
build=$1 source=$2
work=$(mktemp -d /tmp/kaveli-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/overlay"

cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/deb/kaveli_*.deb)
((${#debs[@]} == 1)) || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

# Contents: every path once, owned by root; the web client when there is one.
listing=$(dpkg-deb -c "$deb")
paths=$(awk '{ print $6 ($7 == "->" ? " -> " $8 : "") }' <<<"$listing")
expected_paths=(
  ./usr/bin/Kaveli_Api ./usr/bin/kaveli-read ./usr/bin/kaveli-verify ./etc/kaveli/config_api.yaml
  ./lib/systemd/system/kaveli.service
  "./var/lib/kaveli/config_api.yaml -> /etc/kaveli/config_api.yaml"
  ./usr/share/doc/kaveli/README.md ./usr/share/doc/kaveli/evidence.md
  ./usr/share/doc/kaveli/evidence/getEvidence-answer.json
)
if [[ -d $source/web ]]; then
  while IFS= read -r file; do expected_paths+=("./usr/share/kaveli/web/$file"); done \
    < <(cd "$source/web" && find . -type f -printf '%P\n')
fi
for path in "${expected_paths[@]}"; do
  grep -qxF -- "$path" <<<"$paths" || fail "the package lacks $path"
done
[[ -z $(awk '$2 != "root/root"' <<<"$listing") ]] || fail "files not owned by root"
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == /etc/kaveli/config_api.yaml ]] ||
  fail "conffiles"
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in pcscd libpcsclite1 libssl3; do
  [[ $depends == *"$dependency"* ]] || fail "Depends lacks $dependency: $depends"
done

unshare -m -n bash "$0" --inside "$deb" "$work"
