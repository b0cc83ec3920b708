# Shared by tests/package_test.sh and the scripts it runs as root inside a
# throwaway root (package_lifecycle.sh, package_instances.sh,
# package_refusals.sh); sourced, never run, and sourcing only defines
# things. Never call systemctl_standin on a real system: it replaces
# systemctl.

D=/opt/tramello
CALLS=/pkgtest/systemctl.calls
PLACEHOLDER=INCOLLA-QUI-LA-TUA-API-KEY

failures=0
expect() {
  what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  exit 0
}
# owner:group and octal mode of a path, never following a link
mode() { stat -c '%U:%G %a' "$1" 2>/dev/null; }
# Runs a command as the service user, with its group.
as_service() { setpriv --reuid=tramello --regid=tramello --init-groups "$@"; }

# PID 1 is not systemd here, so what the maintainer scripts do with the
# services is seen through a stand-in for systemctl that records its calls,
# answers is-active from a flag file, takes `enable --now` as enable, and
# hands enable, is-enabled and the like to the real one. A real machine has
# no policy-rc.d; this one may deny every action.
systemctl_standin() {
  rm -f /usr/sbin/policy-rc.d
  mv /usr/bin/systemctl /usr/bin/systemctl.real
  cat >/usr/bin/systemctl <<'EOF'
#!/bin/sh
echo "$*" >>/pkgtest/systemctl.calls
case " $* " in
*" is-active "*) [ -e /pkgtest/active ]; exit ;;
*" daemon-reload "* | *" start "* | *" stop "* | *" restart "* | *" try-restart "*) exit 0 ;;
*" enable --now "*)
  shift 2
  exec /usr/bin/systemctl.real enable "$@"
  ;;
esac
exec /usr/bin/systemctl.real "$@"
EOF
  chmod 0755 /usr/bin/systemctl
  rm -rf /run/systemd/system
  : >"$CALLS"
}

# unit_values UNIT KEY: each value of KEY in UNIT, one a line, as written.
unit_values() { sed -n "s/^$2=//p" "$1"; }

# subst TEXT FROM TO: TEXT with every FROM replaced by TO.
subst() {
  rest=$1
  out=
  while :; do
    case $rest in
    *"$2"*)
      out=$out${rest%%"$2"*}$3
      rest=${rest#*"$2"}
      ;;
    *)
      printf '%s' "$out$rest"
      return
      ;;
    esac
  done
}

# run_line INSTANCE USER LINE: runs the command LINE of a unit as systemd
# does for INSTANCE: split into words first, then %i and $$ replaced in each
# word, so that nothing in the name is read as quoting; as USER unless USER
# is empty. Ends the calling (sub)shell.
run_line() {
  inst=$1
  user=$2
  eval "set -- $3"
  n=$#
  while [ "$n" -gt 0 ]; do
    word=$(subst "$1" %i "$inst")
    set -- "$@" "$(subst "$word" '$$' '$')"
    shift
    n=$((n - 1))
  done
  if [ -n "$user" ]; then
    exec setpriv --reuid="$user" --regid="$user" --init-groups "$@"
  fi
  exec "$@"
}

# start_by_hand UNIT INSTANCE OUT: does what systemd does to start UNIT for
# INSTANCE (empty for tramello.service), without its sandbox: each
# ExecStartPre in turn, as root for a "+" and as the unit's User otherwise,
# stopping at the first that fails (its status is returned); then ExecStart
# as User in the background, with standard output and error in OUT, its
# PID in $started.
start_by_hand() {
  unit=$1
  started=""
  user=$(unit_values "$unit" User)
  cwd=$(unit_values "$unit" WorkingDirectory)
  pre=$(unit_values "$unit" ExecStartPre)
  if [ -n "$pre" ]; then
    while IFS= read -r line; do
      case $line in
      +*) (cd "$cwd" && run_line "$2" "" "${line#+}") || return ;;
      *) (cd "$cwd" && run_line "$2" "$user" "$line") || return ;;
      esac
    done <<EOF
$pre
EOF
  fi
  (cd "$cwd" && run_line "$2" "$user" "$(unit_values "$unit" ExecStart)") >"$3" 2>&1 &
  started=$!
}

# wait_for FILE TEXT [SECONDS]: FILE holds TEXT within SECONDS (10).
wait_for() {
  n=$((${3:-10} * 10))
  while [ "$n" -gt 0 ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}
