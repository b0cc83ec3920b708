#!/bin/sh
# Install, upgrade, remove and purge of the Debian package, run as root
# inside the throwaway root that tests/package_test.sh makes (never on a real
# system: it replaces systemctl and deletes files). Usage:
#
#   sh /pkgtest/lifecycle.sh VERSION NEXT_VERSION
#
# with /pkgtest/v1.deb and /pkgtest/v2.deb beside it, and the helpers of
# package_support.sh.
set -u

V1=$1
V2=$2
. /pkgtest/support.sh
WANTS_DIR=/etc/systemd/system/multi-user.target.wants
WANTS=$WANTS_DIR/tramello.service
KEY=pkgtest-key-0123456789abcdef

systemctl_standin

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
expect "dpkg counts /opt/tramello as the package's, /opt not" \
  sh -c "dpkg -S /opt/tramello >/dev/null && ! dpkg -S /opt >/dev/null 2>&1"
expect "the directory and executable are root's" \
  [ "$(mode $D) $(mode $D/tramello)" = "root:root 755 root:root 755" ]
$D/tramello -config /pkgtest/template.json >/dev/null 2>&1
{
  sed -z 's/\n}$/,\n  "retry_failed": true\n}/' /pkgtest/template.json
  echo
} >/pkgtest/kept.json
expect "config.json is the program's own template, keeping failed contacts, with a final newline" \
  sh -c "grep -q '\"api_key\": \"$PLACEHOLDER\"' $D/config.json &&
         grep -q '\"retry_failed\": true\$' /pkgtest/kept.json &&
         cmp -s /pkgtest/kept.json $D/config.json"
expect "and nothing else was left beside it" \
  [ "$(ls -A $D | sort | tr '\n' ' ')" = "catchup config.json outbox tramello tramello.log tramello_send " ]
expect "config.json readable by the service, writable by root only" \
  [ "$(mode $D/config.json)" = "root:tramello 640" ]
expect "the log is the service's, readable by the group adm" \
  [ "$(mode $D/tramello.log)" = "tramello:adm 640" ]
expect "the outbox is the service's, mode 0700" [ "$(mode $D/outbox)" = "tramello:tramello 700" ]
expect "so is the catch-up folder" [ "$(mode $D/catchup)" = "tramello:tramello 700" ]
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
expect "and its catch-up folder" as_service sh -c ": >$D/catchup/probe && rm $D/catchup/probe"
expect "the service cannot change config.json" \
  sh -c "! setpriv --reuid=tramello --regid=tramello --init-groups sh -c ': >>$D/config.json' 2>/dev/null"
expect "the service cannot add files beside its executable" \
  sh -c "! setpriv --reuid=tramello --regid=tramello --init-groups sh -c ': >$D/other' 2>/dev/null"

if command -v systemd-analyze >/dev/null; then
  for unit in /lib/systemd/system/tramello.service /lib/systemd/system/tramello@.service \
    tramello@k1abc.service; do
    systemd-analyze verify "$unit" >/pkgtest/verify.out 2>&1
    status=$?
    cat /pkgtest/verify.out
    expect "systemd-analyze verify accepts $unit" \
      sh -c "[ $status -eq 0 ] && [ ! -s /pkgtest/verify.out ]"
  done
  # The recipe for adif_log under the unit, as the operator's guide gives
  # it: the folder that holds the log, whose name has blanks, read-only in
  # an otherwise empty /home.
  LOGDIR="/home/op/.local/share/WSJT-X - K1ABC"
  mkdir -p "$LOGDIR" /etc/systemd/system/tramello.service.d
  printf '[Service]\nProtectHome=tmpfs\nBindReadOnlyPaths="%s"\n' "$LOGDIR" \
    >/etc/systemd/system/tramello.service.d/adif-log.conf
  systemd-analyze verify tramello.service >/pkgtest/verify.out 2>&1
  status=$?
  cat /pkgtest/verify.out
  expect "systemd-analyze verify accepts the unit with the adif_log drop-in" \
    sh -c "[ $status -eq 0 ] && [ ! -s /pkgtest/verify.out ]"
  rm -r /etc/systemd/system/tramello.service.d /home/op
else
  echo "SKIP: systemd-analyze is not installed: the installed units are not verified"
fi

expect "both units are Type=notify" \
  [ "$(unit_values /lib/systemd/system/tramello.service Type) $(unit_values /lib/systemd/system/tramello@.service Type)" = "notify notify" ]

if command -v logrotate >/dev/null; then
  echo "a line to rotate" >>$D/tramello.log
  install -o tramello -g adm -m 0640 /dev/null $D/k1abc.log
  echo "a station's line to rotate" >>$D/k1abc.log
  logrotate -f -s /pkgtest/logrotate.state /etc/logrotate.d/tramello
  expect "logrotate keeps the log and its copy tramello:adm, mode 0640" \
    [ "$(mode $D/tramello.log) $(mode $D/tramello.log.1)" = "tramello:adm 640 tramello:adm 640" ]
  expect "and rotates every station's log" \
    sh -c "[ ! -s $D/k1abc.log ] && grep -q \"a station's line\" $D/k1abc.log.1"
  rm -f $D/tramello.log.1 $D/k1abc.log $D/k1abc.log.1
else
  echo "SKIP: logrotate is not installed: the rotation's modes are not checked"
fi

echo "--- the operator sets the key and enables the service; it runs"
sed -i "s/$PLACEHOLDER/$KEY/" $D/config.json
expect "systemctl enable tramello" systemctl enable tramello.service
expect "enabled: $WANTS" [ -L $WANTS ]
echo "2026/12/15 07:30:00 a line from before the upgrade" >>$D/tramello.log
echo '{}' >$D/outbox/waiting
echo rotated >$D/tramello.log.1
echo rotated | gzip >$D/tramello.log.2.gz
# As an earlier package left it.
chown tramello:tramello $D/tramello.log && chmod 0644 $D/tramello.log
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
expect "the log made tramello:adm, mode 0640" [ "$(mode $D/tramello.log)" = "tramello:adm 640" ]
expect "the outbox kept" [ -f $D/outbox/waiting ]
expect "still enabled" [ -L $WANTS ]
expect "systemd reloaded and the running services restarted, instances too" \
  sh -c "grep -qx -- '--system daemon-reload' $CALLS && grep -q 'try-restart tramello.service' $CALLS &&
         grep -qxF 'try-restart tramello@*.service' $CALLS"
expect "not stopped, started or enabled by the upgrade" \
  sh -c "! grep -qw 'stop\|start\|enable\|disable' $CALLS"
expect "no closing message once the key is set and the service enabled" \
  sh -c "! grep -q 'systemctl enable' /pkgtest/upgrade.out"
: >"$CALLS"

echo "--- two instances enabled, and a link of someone else's unit"
# systemctl enables without a bus only where systemd is not running.
rm -rf /run/systemd/system
expect "systemctl enable tramello@k1abc tramello@ik2-xyz" \
  systemctl enable tramello@k1abc.service tramello@ik2-xyz.service
mkdir -p /run/systemd/system
expect "enabled: their links" \
  sh -c "[ -L $WANTS_DIR/tramello@k1abc.service ] && [ -L $WANTS_DIR/tramello@ik2-xyz.service ]"
mkdir -p /etc/systemd/system/other.target.wants
ln -s /etc/systemd/system/tramello-mine@.service /etc/systemd/system/other.target.wants/tramello@mine.service
: >"$CALLS"

echo "--- remove"
dpkg -r tramello >/pkgtest/remove.out 2>&1
expect "dpkg -r succeeds" [ $? -eq 0 ]
cat "$CALLS"
expect "the service and its instances were stopped" \
  sh -c "grep -q 'stop tramello.service' $CALLS && grep -qxF 'stop tramello@*.service' $CALLS"
expect "no instance of the package's template is enabled" \
  sh -c "! ls /etc/systemd/system/*.wants/tramello@k1abc.service /etc/systemd/system/*.wants/tramello@ik2-xyz.service 2>/dev/null"
expect "a link to another unit of that name stays" \
  [ -L /etc/systemd/system/other.target.wants/tramello@mine.service ]
rm /etc/systemd/system/other.target.wants/tramello@mine.service
expect "tramello.service is masked" \
  [ "$(readlink /etc/systemd/system/tramello.service)" = /dev/null ]
expect "the executable and the unit are gone" \
  sh -c "[ ! -e $D/tramello ] && [ ! -e /lib/systemd/system/tramello.service ]"
expect "config.json stays, with owner and mode" \
  [ "$(mode $D/config.json) $(md5sum <$D/config.json)" = "$config_before" ]
expect "the log and the outbox stay" sh -c "[ -f $D/tramello.log ] && [ -f $D/outbox/waiting ]"
expect "the log rotation stays until purge (a conffile)" [ -f /etc/logrotate.d/tramello ]
: >"$CALLS"

echo "--- install again after the remove, and remove again"
dpkg -i /pkgtest/v2.deb >/pkgtest/reinstall.out 2>&1
expect "dpkg -i succeeds" [ $? -eq 0 ]
expect "tramello.service is unmasked and enabled as before the remove" \
  sh -c "[ ! -L /etc/systemd/system/tramello.service ] && [ -L $WANTS ]"
expect "the instances stay disabled" [ ! -e $WANTS_DIR/tramello@k1abc.service ]
dpkg -r tramello >/pkgtest/remove.out 2>&1
expect "dpkg -r succeeds" [ $? -eq 0 ]

echo "--- purge, with a second station's configuration and outboxes"
install -o root -g tramello -m 0640 $D/config.json $D/k1abc.json
install -d -o tramello -g tramello -m 0700 $D/k1abc.outbox $D/ik2-xyz.outbox $D/k1abc.catchup
echo '["x"]' >$D/k1abc.catchup/ledger
echo '{}' >$D/k1abc.outbox/waiting
echo "a station's line" >$D/k1abc.log
echo rotated >$D/k1abc.log.1
ln -s /pkgtest/canary $D/ik2-xyz.outbox/planted
echo canary >/pkgtest/canary
dpkg -P tramello >/pkgtest/purge.out 2>&1
expect "dpkg -P succeeds" [ $? -eq 0 ]
cat /pkgtest/purge.out
expect "no package left" sh -c "! dpkg-query -W -f '\${Status}' tramello 2>/dev/null | grep -q installed"
expect "config.json, the logs, rotated ones too, every outbox and catch-up folder are gone" \
  [ "$(ls -A $D)" = k1abc.json ]
expect "a link in an outbox went as a link" [ "$(cat /pkgtest/canary)" = canary ]
expect "the second station's configuration is kept and named" \
  grep -qF "conservato $D/k1abc.json" /pkgtest/purge.out
expect "and purge says why $D stays" \
  grep -qF "$D resta, perche' contiene file che il pacchetto non ha creato" /pkgtest/purge.out
expect "the log rotation is gone" [ ! -e /etc/logrotate.d/tramello ]
expect "no longer enabled, nor masked" \
  sh -c "[ ! -e $WANTS ] && [ ! -L $WANTS ] && [ ! -L /etc/systemd/system/tramello.service ]"
expect "the system user and group stay" \
  sh -c "getent passwd tramello >/dev/null && getent group tramello >/dev/null"
rm $D/k1abc.json

echo "--- install $V2 again, then purge: nothing is left"
# /opt as on a fresh machine, where nothing else is in it.
mkdir /pkgtest/opt-aside && find /opt -mindepth 1 -maxdepth 1 -exec mv {} /pkgtest/opt-aside/ \;
dpkg -i /pkgtest/v2.deb >/pkgtest/install2.out 2>&1
expect "dpkg -i succeeds" [ $? -eq 0 ]
dpkg -P tramello >/pkgtest/purge2.out 2>&1
expect "dpkg -P succeeds" [ $? -eq 0 ]
cat /pkgtest/purge2.out
expect "$D is gone, /opt stays" sh -c "[ ! -e $D ] && [ -d /opt ]"

finish
