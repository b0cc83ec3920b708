#!/bin/sh
# Install, upgrade, remove and purge of the Debian package, run as root
# inside the throwaway root that tests/package_test.sh makes (never on a real
# system: it replaces systemctl and deletes files). Usage:
#
#   sh /pkgtest/lifecycle.sh VERSION NEXT_VERSION
#
# with /pkgtest/v1.deb and /pkgtest/v2.deb beside it. PID 1 is not systemd
# here, so what the maintainer scripts do with the service is seen through a
# stand-in for systemctl that records its calls, answers is-active from a
# flag file and hands enable, is-enabled and the like to the real one.
set -u

V1=$1
V2=$2
D=/opt/tramello
WANTS=/etc/systemd/system/multi-user.target.wants/tramello.service
CALLS=/pkgtest/systemctl.calls
PLACEHOLDER=INCOLLA-QUI-LA-TUA-API-KEY
KEY=pkgtest-key-0123456789abcdef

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
# owner:group and octal mode of a path
mode() { stat -c '%U:%G %a' "$1" 2>/dev/null; }
# Runs a command as the service user, with its group.
as_service() { setpriv --reuid=tramello --regid=tramello --init-groups "$@"; }

# A real machine has no policy-rc.d; this one may deny every action.
rm -f /usr/sbin/policy-rc.d
mv /usr/bin/systemctl /usr/bin/systemctl.real
cat >/usr/bin/systemctl <<'EOF'
#!/bin/sh
echo "$*" >>/pkgtest/systemctl.calls
case " $* " in
*" is-active "*) [ -e /pkgtest/active ]; exit ;;
*" daemon-reload "* | *" start "* | *" stop "* | *" restart "* | *" try-restart "*) exit 0 ;;
esac
exec /usr/bin/systemctl.real "$@"
EOF
chmod 0755 /usr/bin/systemctl
rm -rf /run/systemd/system
: >"$CALLS"

echo "--- install $V1 (PID 1 is not systemd)"
dpkg -i /pkgtest/v1.deb >/pkgtest/install.out 2>&1
expect "dpkg -i succeeds" [ $? -eq 0 ]
cat /pkgtest/install.out
expect "version $V1 is installed" \
  [ "$(dpkg-query -W -f '${Status} ${Version}' tramello)" = "install ok installed $V1" ]
expect "system user and group tramello, no login, no home" sh -c '
  u=$(getent passwd tramello) && getent group tramello >/dev/null &&
  [ $(id -u tramello) -lt 1000 ] && [ $(id -g tramello) = $(getent group tramello | cut -d: -f3) ] &&
  [ "$(echo "$u" | cut -d: -f6,7)" = /nonexistent:/usr/sbin/nologin ] && [ ! -e /nonexistent ]'
expect "the directory and executable are root's" \
  [ "$(mode $D) $(mode $D/tramello)" = "root:root 755 root:root 755" ]
$D/tramello -config /pkgtest/template.json >/dev/null 2>&1
expect "config.json is the program's own template" \
  sh -c "grep -q '\"api_key\": \"$PLACEHOLDER\"' $D/config.json &&
         cmp -s /pkgtest/template.json $D/config.json"
expect "config.json readable by the service, writable by root only" \
  [ "$(mode $D/config.json)" = "root:tramello 640" ]
expect "the log is the service's" [ "$(mode $D/tramello.log | cut -d' ' -f1)" = tramello:tramello ]
expect "the outbox is the service's, mode 0700" [ "$(mode $D/outbox)" = "tramello:tramello 700" ]
expect "one closing message, naming systemctl enable --now tramello" \
  [ "$(grep -c 'systemctl enable --now tramello' /pkgtest/install.out)" -eq 1 ]
expect "no key, not even the placeholder, in what was printed" \
  sh -c "! grep -q '$PLACEHOLDER\|api_key\"' /pkgtest/install.out"
expect "neither enabled nor started" sh -c "[ ! -e $WANTS ] && [ ! -s $CALLS ]"

# What the unit allows: reading config.json, writing the log and the outbox,
# and nothing else of the directory.
expect "the service reads config.json and stops at the placeholder key" sh -c '
  cd /opt/tramello && out=$(setpriv --reuid=tramello --regid=tramello --init-groups \
    ./tramello 2>&1); [ $? -eq 1 ] && echo "$out" | grep -q "imposta api_key"'
expect "and wrote that to its log" grep -q "imposta api_key" $D/tramello.log
expect "the service writes its outbox" as_service sh -c ": >$D/outbox/probe && rm $D/outbox/probe"
expect "the service cannot change config.json" \
  sh -c "! setpriv --reuid=tramello --regid=tramello --init-groups sh -c ': >>$D/config.json' 2>/dev/null"
expect "the service cannot add files beside its executable" \
  sh -c "! setpriv --reuid=tramello --regid=tramello --init-groups sh -c ': >$D/other' 2>/dev/null"

if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/tramello.service >/pkgtest/verify.out 2>&1
  status=$?
  cat /pkgtest/verify.out
  expect "systemd-analyze verify accepts the installed unit" \
    sh -c "[ $status -eq 0 ] && [ ! -s /pkgtest/verify.out ]"
else
  echo "SKIP: systemd-analyze is not installed: the installed unit is not verified"
fi

echo "--- the operator sets the key and enables the service; it runs"
sed -i "s/$PLACEHOLDER/$KEY/" $D/config.json
expect "systemctl enable tramello" systemctl enable tramello.service
expect "enabled: $WANTS" [ -L $WANTS ]
echo "2026/12/15 07:30:00 a line from before the upgrade" >>$D/tramello.log
echo '{}' >$D/outbox/waiting
echo rotated >$D/tramello.log.1
echo rotated | gzip >$D/tramello.log.2.gz
config_before="$(mode $D/config.json) $(md5sum <$D/config.json)"
mkdir -p /run/systemd/system
touch /pkgtest/active
: >"$CALLS"

echo "--- upgrade to $V2 while the service runs"
dpkg -i /pkgtest/v2.deb >/pkgtest/upgrade.out 2>&1
expect "dpkg -i succeeds" [ $? -eq 0 ]
cat /pkgtest/upgrade.out
cat "$CALLS"
expect "version $V2 is installed" [ "$(dpkg-query -W -f '${Version}' tramello)" = "$V2" ]
expect "config.json kept, with owner and mode" \
  [ "$(mode $D/config.json) $(md5sum <$D/config.json)" = "$config_before" ]
expect "the log kept" grep -q "a line from before the upgrade" $D/tramello.log
expect "the outbox kept" [ -f $D/outbox/waiting ]
expect "still enabled" [ -L $WANTS ]
expect "systemd reloaded and the running service restarted" \
  sh -c "grep -qx -- '--system daemon-reload' $CALLS && grep -q 'try-restart tramello.service' $CALLS"
expect "not stopped, started or enabled by the upgrade" \
  sh -c "! grep -qw 'stop\|start\|enable\|disable' $CALLS"
expect "no closing message once the key is set and the service enabled" \
  sh -c "! grep -q 'systemctl enable' /pkgtest/upgrade.out"
: >"$CALLS"

echo "--- remove"
dpkg -r tramello >/pkgtest/remove.out 2>&1
expect "dpkg -r succeeds" [ $? -eq 0 ]
cat "$CALLS"
expect "the service was stopped" grep -q 'stop tramello.service' "$CALLS"
expect "the executable and the unit are gone" \
  sh -c "[ ! -e $D/tramello ] && [ ! -e /lib/systemd/system/tramello.service ]"
expect "config.json stays, with owner and mode" \
  [ "$(mode $D/config.json) $(md5sum <$D/config.json)" = "$config_before" ]
expect "the log and the outbox stay" sh -c "[ -f $D/tramello.log ] && [ -f $D/outbox/waiting ]"
expect "the log rotation stays until purge (a conffile)" [ -f /etc/logrotate.d/tramello ]
: >"$CALLS"

echo "--- purge"
dpkg -P tramello >/pkgtest/purge.out 2>&1
expect "dpkg -P succeeds" [ $? -eq 0 ]
cat /pkgtest/purge.out
expect "no package left" sh -c "! dpkg-query -W -f '\${Status}' tramello 2>/dev/null | grep -q installed"
expect "config.json, the logs, rotated ones too, and the outbox are gone, and /opt/tramello" \
  [ ! -e $D ]
expect "the log rotation is gone" [ ! -e /etc/logrotate.d/tramello ]
expect "no longer enabled" sh -c "[ ! -e $WANTS ] && [ ! -L $WANTS ]"
expect "the system user and group stay" \
  sh -c "getent passwd tramello >/dev/null && getent group tramello >/dev/null"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
exit 0
