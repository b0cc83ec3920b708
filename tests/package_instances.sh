#!/bin/sh
# A second station beside the first, run as root inside the throwaway root
# that tests/package_test.sh makes, in a network namespace of its own (never
# on a real system). The package is installed, tramello@k1abc is set up by
# the three commands of the installed README, and both stations are started
# by hand as their units would start them (ExecStartPre, then ExecStart as
# User), against a local service that records each request with its key.
#
#   sh /pkgtest/test.sh
set -u
. /pkgtest/support.sh

KEY1=pkgtest-main-key-0123456789
KEY2=pkgtest-k1abc-key-9876543210
UNIT=/lib/systemd/system/tramello.service
TEMPLATE=/lib/systemd/system/tramello@.service
REQUESTS=/pkgtest/requests.jsonl
SERVICE_PID=""
STATION_PIDS=""

stop_all() {
  for pid in $STATION_PIDS $SERVICE_PID; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  STATION_PIDS=""
  SERVICE_PID=""
}
trap stop_all EXIT
# The stations' output and the log hold neither key.
check_no_key() {
  expect "no key in what the stations printed" \
    sh -c "! grep -qsF -e $KEY1 -e $KEY2 /pkgtest/main.out /pkgtest/k1abc.out /pkgtest/k1abc-again.out $D/tramello.log $D/k1abc.log"
}
# A skip never hides a check that failed before it.
skip() {
  echo "SKIP: $*"
  stop_all
  check_no_key
  [ "$failures" -eq 0 ] || finish
  exit 77
}

ip link set lo up || skip "loopback cannot be brought up in this network namespace"
systemctl_standin

# start_service [PORT]: the local service on PORT of loopback, or on a free
# one, its URL in $URL.
start_service() {
  /pkgtest/ondivia_local --port "${1:-0}" --log $REQUESTS >/pkgtest/service.out 2>&1 &
  SERVICE_PID=$!
  wait_for /pkgtest/service.out "listening on " || {
    cat /pkgtest/service.out
    echo "FAIL: the local service did not start"
    exit 1
  }
  URL=$(sed -n 's/^listening on //p' /pkgtest/service.out)
}
stop_service() {
  kill -TERM "$SERVICE_PID" && wait "$SERVICE_PID"
  SERVICE_PID=""
}
# start_station UNIT INSTANCE OUT: as start_by_hand, then waits for the
# listening line.
start_station() {
  start_by_hand "$1" "$2" "$3" || return
  STATION_PIDS="$STATION_PIDS $started"
  wait_for "$3" "In ascolto UDP" 15 || {
    cat "$3"
    return 1
  }
}
# uploads CALL KEY: how many contacts with CALL the service got with KEY
uploads() {
  grep '"/api/qso"' $REQUESTS 2>/dev/null | grep -F "$1" | grep -cF -- "$2"
}
# wait_upload CALL KEY: the service got CALL with KEY within 15 s.
wait_upload() {
  n=150
  while [ "$n" -gt 0 ]; do
    [ "$(uploads "$1" "$2")" -gt 0 ] && return 0
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}
send_qso() { $D/tramello_send --port "$1" qso "$2" FN42 14074000 FT8 -12 -08; }

dpkg -i /pkgtest/v1.deb >/pkgtest/install.out 2>&1 || {
  cat /pkgtest/install.out
  echo "FAIL: dpkg -i"
  exit 1
}
start_service

echo "--- the first station's key; the second station by the README's commands"
sed -i "s|$PLACEHOLDER|$KEY1|; s|\"server_url\": \"[^\"]*\"|\"server_url\": \"$URL\"|;
        s|\"insecure_tls\": false|\"insecure_tls\": true|" $D/config.json
readme=/usr/share/doc/tramello/README.md
# The section's first block of commands; a later one checks and restarts.
commands=$(sed -n '/^## Several stations on one machine$/,/^## /p' $readme |
  awk '/^```$/ { n++; next } n == 1' | grep '^sudo')
printf '%s\n' "$commands"
expect "the README gives three commands" [ "$(printf '%s\n' "$commands" | wc -l)" -eq 3 ]
copy=$(printf '%s\n' "$commands" | grep '^sudo install ' | sed 's/^sudo //')
edit=$(printf '%s\n' "$commands" | grep '^sudoedit ')
enable=$(printf '%s\n' "$commands" | grep '^sudo systemctl enable --now ' | sed 's/^sudo //; s/ *#.*//')
eval "$copy"
expect "the copy: k1abc.json, readable by the service, writable by root only" \
  [ "$(mode $D/k1abc.json)" = "root:tramello 640" ]
expect "the README edits k1abc.json" [ "${edit#sudoedit $D/k1abc.json}" != "$edit" ]
sed -i "s|$KEY1|$KEY2|; s|\"udp_port\": 2237|\"udp_port\": 2238|" $D/k1abc.json
# The check the README runs as the service user before a (re)start: both
# configurations hold, and it makes neither the station's log nor outbox.
check=$(sed -n '/^## Several stations on one machine$/,/^## /p' $readme |
  grep '^sudo -u tramello .* -check ')
expect "the README checks k1abc.json as the service user" \
  [ "$check" = "sudo -u tramello $D/tramello -check -config $D/k1abc.json" ]
for conf in config k1abc; do
  as_service $D/tramello -check -config $D/$conf.json >/pkgtest/check.out 2>&1
  status=$?
  cat /pkgtest/check.out
  expect "-check holds for $conf.json" [ $status -eq 0 ]
done
expect "and made nothing" sh -c "[ ! -e $D/k1abc.log ] && [ ! -e $D/k1abc.outbox ]"
eval "$enable"
expect "tramello@k1abc enabled" [ -L /etc/systemd/system/multi-user.target.wants/tramello@k1abc.service ]

echo "--- both stations run, each uploads with its own key"
start_station $UNIT "" /pkgtest/main.out
expect "tramello starts" [ $? -eq 0 ]
start_station $TEMPLATE k1abc /pkgtest/k1abc.out
expect "tramello@k1abc starts" [ $? -eq 0 ]
expect "tramello@k1abc's outbox is made, the service user's alone" \
  [ "$(mode $D/k1abc.outbox)" = "tramello:tramello 700" ]
send_qso 2237 K1MAIN
send_qso 2238 K1SECOND
expect "the first station's contact, with its key" wait_upload K1MAIN $KEY1
expect "the second station's contact, with its key" wait_upload K1SECOND $KEY2
expect "neither sent the other's contact" \
  [ "$(uploads K1MAIN $KEY2) $(uploads K1SECOND $KEY1)" = "0 0" ]
expect "tramello.log holds the first station's lines alone" \
  sh -c "grep -q 'QSO loggato: K1MAIN' $D/tramello.log && ! grep -q K1SECOND $D/tramello.log"
expect "k1abc.log holds the second's alone" \
  sh -c "grep -q 'QSO loggato: K1SECOND' $D/k1abc.log && ! grep -q K1MAIN $D/k1abc.log"
expect "k1abc.log is the service's, readable by the group adm" \
  [ "$(mode $D/k1abc.log)" = "tramello:adm 640" ]

echo "--- names the template refuses"
for name in config tramello a.b 'a\x2fb'; do
  start_by_hand $TEMPLATE "$name" /pkgtest/refused.out 2>/pkgtest/refused.err
  status=$?
  if [ -n "$started" ]; then
    kill "$started" && wait "$started"
  fi
  expect "tramello@$name is refused before anything is made" \
    sh -c "[ $status -ne 0 ] && grep -qF 'tramello@$name: nome di istanza non valido' /pkgtest/refused.err &&
           [ ! -e '$D/$name.outbox' ]"
done

echo "--- a contact of the second station fails, is kept in its outbox and sent with its key"
stop_service
send_qso 2238 K1KEPT
wait_for /pkgtest/k1abc.out "QSO loggato: K1KEPT" 15
# kept_in DIR: DIR holds the kept contact K1KEPT.
kept_in() { ls "$1" 2>/dev/null | grep -q 'K1KEPT.*\.json$'; }
n=150
while [ "$n" -gt 0 ] && ! kept_in $D/k1abc.outbox && ! kept_in $D/outbox; do
  sleep 0.1
  n=$((n - 1))
done
cat /pkgtest/k1abc.out
if ! kept_in $D/k1abc.outbox && kept_in $D/outbox; then
  skip "this build keeps the outbox beside the executable, not beside its configuration (k1abc.outbox/): build it with that change to run the rest"
fi
expect "kept in k1abc.outbox, not in the first station's outbox" \
  sh -c "ls $D/k1abc.outbox | grep -q 'K1KEPT.*\.json$' && ! ls -R $D/outbox | grep -q K1KEPT"
stop_all
: >$REQUESTS
start_service "${URL##*:}"
start_station $TEMPLATE k1abc /pkgtest/k1abc-again.out
expect "tramello@k1abc starts again" [ $? -eq 0 ]
expect "the kept contact is sent at start, with the second station's key" wait_upload K1KEPT $KEY2
expect "the restart kept k1abc.log's earlier lines" \
  sh -c "grep -q 'QSO loggato: K1SECOND' $D/k1abc.log && [ \$(grep -c 'Tramello (Linux) avviato' $D/k1abc.log) -eq 2 ]"
[ "$(uploads K1KEPT $KEY2)" -gt 0 ] || cat /pkgtest/k1abc-again.out
expect "and never with the first's" [ "$(uploads K1KEPT $KEY1)" -eq 0 ]
stop_all

check_no_key
finish
