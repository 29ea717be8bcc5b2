#!/usr/bin/env bash
# ledger_server.sh start|stop DIR: the Windows tests' PostgreSQL, on the
# host (the programs under Wine reach it through Wine's odbc32, the host's
# unixODBC and Debian's odbc-postgresql). A fresh cluster in a temporary
# folder of its own on a free loopback port; DIR/url is its address for the
# tests, DIR/cluster its folder. Run as root, it runs as nobody (so its
# folder is not under the build's, which nobody may not reach). It is
# stopped by "stop", and also when the ctest that started it ends however it
# ends.
set -uo pipefail
action=$1 dir=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2> /dev/null | sort -V | tail -n 1)
[ -x "$bin/initdb" ] || { echo "no PostgreSQL server (Debian's postgresql)" >&2; exit 1; }
as=()
[ "$(id -u)" -eq 0 ] && as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
case $action in
start)
  rm -rf "$dir" && mkdir -p "$dir" || exit 1
  cluster=$(mktemp -d "${TMPDIR:-/tmp}/korvel-ledger.XXXXXX") || exit 1
  echo "$cluster" > "$dir/cluster"
  [ ${#as[@]} -gt 0 ] && chown nobody:nogroup "$cluster"
  "${as[@]}" "$bin/initdb" -D "$cluster/data" -U korvel -A trust -E UTF8 --locale=C --no-sync > "$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  # A port nobody holds: tried until the server takes one.
  started=
  for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    if "${as[@]}" "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w start \
      -o "-k $cluster -p $port -c listen_addresses=127.0.0.1 -c fsync=off" > /dev/null 2>&1; then
      started=1
      break
    fi
  done
  [ -n "$started" ] || { cat "$cluster/server.log" >&2; exit 1; }
  psql -X -q -h "$cluster" -p "$port" -U korvel -d postgres -c "CREATE DATABASE line" || exit 1
  echo "postgresql://korvel@127.0.0.1:$port/line" > "$dir/url"
  # The ctest that runs this: once it is gone, so is the server.
  watch=$PPID
  (
    while kill -0 "$watch" 2> /dev/null && [ -f "$cluster/data/postmaster.pid" ]; do sleep 2; done
    "${as[@]}" "$bin/pg_ctl" -D "$cluster/data" -m immediate -w stop > /dev/null 2>&1
    rm -rf "$cluster"
  ) < /dev/null > /dev/null 2>&1 &
  disown
  ;;
stop)
  cluster=$(cat "$dir/cluster" 2> /dev/null)
  if [ -n "$cluster" ] && [ -f "$cluster/data/postmaster.pid" ]; then
    "${as[@]}" "$bin/pg_ctl" -D "$cluster/data" -m fast -w stop > /dev/null
  fi
  [ -n "$cluster" ] && rm -rf "$cluster"
  rm -rf "$dir"
  ;;
esac
