# Private PostgreSQL 15 clusters for the tests and the demo. Source this file, then:
#
#   pg_up DIR PORT   create (when missing) and start a cluster kept in DIR, listening on
#                    127.0.0.1:PORT only; create role and database `kodra`, load
#                    sql/postgres/schema.sql (again whenever that file changed), write
#                    DIR/odbcinst.ini and DIR/odbc.ini (DSN kodra_test, with block fetch,
#                    and kodra_test_whole, without) and export the
#                    connection variables below. On a cluster that already runs it only
#                    re-exports (and reloads a changed schema).
#   pg_down DIR [MODE]  stop it (shutdown mode MODE of pg_ctl: fast, the default, smart or
#                    immediate). Harmless when it is not running.
#   pg_free_port     print a free TCP port on 127.0.0.1.
#   pg_destroy DIR   stop it and remove it, data included.
#   pg_load DIR FILE load a SQL file into database kodra as role kodra.
#   pg_psql DIR ...  run psql as the cluster's superuser over its unix socket.
#
# Exported by pg_up: ODBCSYSINI ODBCINI KODRA_TEST_DSN KODRA_TEST_DSN_WHOLE_RESULTS
# KODRA_TEST_DB_USER KODRA_TEST_DB_PASSWORD
# PGHOST PGPORT PGUSER PGPASSWORD PGDATABASE.
#
# PostgreSQL refuses to run as root: when the caller is root the cluster runs as the `postgres`
# system user (made by Debian's postgresql package). Its data then lives in DIR/data when that
# user can reach DIR, otherwise in a directory under /tmp named after DIR (DIR/datadir says
# where). The server's time zone is $TZ (Asia/Shanghai when unset), so GETDATE() and the
# server's local clock agree.
#
# Files in DIR: password (the `kodra` role's password, made per cluster, mode 600), port,
# datadir, odbcinst.ini, odbc.ini, schema.sha256; the server log is DATADIR/server.log.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
_PG_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PG_REPO_ROOT=${PG_REPO_ROOT:-$(cd "$_PG_LIB_DIR/../.." && pwd)}

_pg_err() { echo "pg.sh: $*" >&2; }

# Runs a command as the user that owns the cluster (postgres when we are root), from / so that
# an unreadable working directory does not bother it.
_pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}

# The data directory of the cluster kept in DIR (decided once, remembered in DIR/datadir).
_pg_datadir() {
  local dir=$1
  if [ -f "$dir/datadir" ]; then
    cat "$dir/datadir"
    return
  fi
  local data="$dir/data"
  # The socket path (DATADIR/.s.PGSQL.NNNNN) must stay under the 107-byte limit.
  local reachable=1
  if [ "$(id -u)" -eq 0 ] && ! (cd / && runuser -u postgres -- test -x "$dir"); then
    reachable=0
  fi
  if [ "$reachable" -eq 0 ] || [ ${#data} -gt 80 ]; then
    data="/tmp/kodra-pg-$(printf '%s' "$dir" | sha256sum | cut -c1-12)"
  fi
  printf '%s\n' "$data" >"$dir/datadir"
  echo "$data"
}

_pg_driver_path() {
  local so
  so=$(dpkg -L odbc-postgresql 2>/dev/null | grep '/psqlodbca\.so$' | head -n1)
  [ -n "$so" ] || so=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so
  echo "$so"
}

_pg_running() {
  local data=$1
  [ -f "$data/postmaster.pid" ] && _pg_as_owner "$PG_BIN/pg_ctl" -D "$data" status >/dev/null 2>&1
}

pg_psql() {
  local dir=$1
  shift
  local data port
  data=$(cat "$dir/datadir")
  port=$(cat "$dir/port")
  PGPASSWORD= "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$port" -U postgres "$@"
}

# Loads a SQL file into database kodra as role kodra (objects owned by kodra).
_pg_load() {
  local dir=$1 file=$2
  PGOPTIONS='-c role=kodra -c client_min_messages=warning' pg_psql "$dir" -d kodra -f "$file" >/dev/null
}

_pg_write_odbc() {
  local dir=$1 port=$2
  cat >"$dir/odbcinst.ini" <<EOF
[ODBC]
Trace=No

[PostgreSQL ANSI]
Description=PostgreSQL ODBC driver (ANSI version)
Driver=$(_pg_driver_path)
Debug=0
CommLog=0
EOF
  # Two data sources on the same database: kodra_test asks for block fetch (cursors), as an
  # operator's DSN may; kodra_test_whole does not. The server reads the same way through both.
  local name declare
  : >"$dir/odbc.ini"
  for name in kodra_test kodra_test_whole; do
    declare=1
    [ "$name" = kodra_test_whole ] && declare=0
    cat >>"$dir/odbc.ini" <<EOF
[$name]
Description=kodra test database (private PostgreSQL cluster)
Driver=PostgreSQL ANSI
Servername=127.0.0.1
Port=$port
Database=kodra
ConnSettings=set client_encoding to 'GBK'
UseDeclareFetch=$declare
Fetch=1000
UseServerSidePrepare=1
MaxVarcharSize=4096
CommLog=0
Debug=0

EOF
  done
}

_pg_export() {
  local dir=$1 port=$2
  export ODBCSYSINI="$dir"
  export ODBCINI="$dir/odbc.ini"
  export KODRA_TEST_DSN=kodra_test
  export KODRA_TEST_DSN_WHOLE_RESULTS=kodra_test_whole
  export KODRA_TEST_DB_USER=kodra
  KODRA_TEST_DB_PASSWORD=$(cat "$dir/password")
  export KODRA_TEST_DB_PASSWORD
  export PGHOST=127.0.0.1
  export PGPORT="$port"
  export PGUSER=kodra
  export PGPASSWORD="$KODRA_TEST_DB_PASSWORD"
  export PGDATABASE=kodra
}

_pg_write_conf() {
  local data=$1 port=$2
  local tz=${TZ:-Asia/Shanghai}
  tz=${tz#:}
  # Settings of this cluster, rewritten on every start (port and time zone may change).
  _pg_as_owner tee "$data/kodra.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$data'
unix_socket_permissions = 0700
timezone = '$tz'
log_timezone = '$tz'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 64MB
password_encryption = 'scram-sha-256'
logging_collector = off
log_min_messages = warning
log_line_prefix = '%m [%p] %u@%d '
EOF
}

# Creates the cluster's files: data directory, password, access rules.
_pg_init() {
  local dir=$1 data=$2
  if [ "$(id -u)" -eq 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
      _pg_err "running as root needs the 'postgres' system user (package postgresql-15)"
      return 1
    fi
    mkdir -p "$data"
    chown postgres: "$data"
  else
    mkdir -p "$data"
  fi
  chmod 700 "$data"
  (umask 077 && openssl rand -hex 12 >"$dir/password")
  if ! _pg_as_owner "$PG_BIN/initdb" -D "$data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1; then
    _pg_err "initdb failed; see $dir/initdb.log"
    return 1
  fi
  # Only the owner reaches the socket (data directory, mode 700): trust there, for the
  # superuser that loads the schema. Over TCP only role kodra, with its password.
  _pg_as_owner tee "$data/pg_hba.conf" >/dev/null <<EOF
# TYPE  DATABASE  USER      ADDRESS        METHOD
local   all       postgres                 trust
host    kodra     kodra     127.0.0.1/32   scram-sha-256
EOF
  echo "include_if_exists = 'kodra.conf'" | _pg_as_owner tee -a "$data/postgresql.conf" >/dev/null
}

pg_up() {
  local dir=$1 port=$2
  if [ -z "$dir" ] || [ -z "$port" ]; then
    _pg_err "usage: pg_up DIR PORT"
    return 2
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  local data
  data=$(_pg_datadir "$dir")

  if [ -f "$data/PG_VERSION" ] && _pg_running "$data"; then
    port=$(cat "$dir/port")
  else
    if [ ! -f "$data/PG_VERSION" ]; then
      rm -f "$dir/schema.sha256"
      _pg_init "$dir" "$data" || return 1
    fi
    printf '%s\n' "$port" >"$dir/port"
    _pg_write_conf "$data" "$port"
    if ! _pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 start >/dev/null; then
      _pg_err "PostgreSQL did not start on 127.0.0.1:$port; see $data/server.log:"
      tail -n 5 "$data/server.log" >&2 2>/dev/null || true
      return 1
    fi
  fi

  if [ -z "$(pg_psql "$dir" -d postgres -Atc "SELECT 1 FROM pg_roles WHERE rolname='kodra'")" ]; then
    # The password goes in on standard input, never on a command line.
    pg_psql "$dir" -d postgres >/dev/null <<EOF
CREATE ROLE kodra LOGIN PASSWORD '$(cat "$dir/password")';
EOF
  fi
  if [ -z "$(pg_psql "$dir" -d postgres -Atc "SELECT 1 FROM pg_database WHERE datname='kodra'")" ]; then
    pg_psql "$dir" -d postgres -c "CREATE DATABASE kodra WITH OWNER kodra ENCODING 'UTF8' TEMPLATE template0" >/dev/null
    rm -f "$dir/schema.sha256"
  fi

  local schema="$PG_REPO_ROOT/sql/postgres/schema.sql"
  local sum
  sum=$(sha256sum "$schema" | cut -d' ' -f1)
  if [ "$(cat "$dir/schema.sha256" 2>/dev/null)" != "$sum" ]; then
    if ! _pg_load "$dir" "$schema"; then
      _pg_err "loading $schema failed"
      return 1
    fi
    printf '%s\n' "$sum" >"$dir/schema.sha256"
  fi

  _pg_write_odbc "$dir" "$port"
  _pg_export "$dir" "$port"
}

pg_down() {
  local dir=$1 mode=${2:-fast}
  [ -f "$dir/datadir" ] || return 0
  local data
  data=$(cat "$dir/datadir")
  if [ -f "$data/postmaster.pid" ]; then
    _pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -m "$mode" -w -t 60 stop >/dev/null 2>&1 || true
  fi
}

# Loads another SQL file (say the demo data) into database kodra as role kodra.
pg_load() {
  _pg_load "$1" "$2"
}

pg_free_port() {
  local port=${1:-55432}
  while [ "$port" -lt 65000 ]; do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null &&
      ! { command -v ss >/dev/null && ss -Htln "sport = :$port" 2>/dev/null | grep -q .; }; then
      echo "$port"
      return 0
    fi
    port=$((port + 1))
  done
  _pg_err "no free port found"
  return 1
}

# Stops the cluster kept in DIR and removes it with its data directory.
pg_destroy() {
  local dir=$1
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  pg_down "$dir"
  if [ -f "$dir/datadir" ]; then
    local data
    data=$(cat "$dir/datadir")
    case "$data" in
      "$dir"/* | /tmp/kodra-pg-*) rm -rf "$data" ;;
    esac
  fi
  rm -rf "$dir"
}
