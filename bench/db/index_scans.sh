#!/usr/bin/env bash
# The indexes that the server's statements rely on, measured at scale: loads ROWS shipments
# (client_rec, default 1,000,000, over two years, ten kinds) and as many notices (sms_notice)
# into a private PostgreSQL, then times each statement that an index serves (EXPLAIN ANALYZE,
# execution time, median of three runs; one run when it takes over ten seconds) without the
# indexes and with them, and prints both side by side.
#
#   bench/db/index_scans.sh [ROWS]
#
# The cluster lives in .benchrun/pg (as scripts/bench's); its tables are emptied first and
# reloaded from sql/postgres/schema.sql at the end, so never point it at data that matters.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$(pwd)
export TZ=${TZ:-Asia/Shanghai}
rows=${1:-1000000}

source scripts/lib/pg.sh
pgdir="$root/.benchrun/pg"
mkdir -p "$root/.benchrun"
trap 'pg_down "$pgdir"' EXIT
pg_up "$pgdir" "$(pg_free_port $((51000 + RANDOM % 8000)))" >/dev/null

sql() { PGOPTIONS='-c role=kodra -c client_min_messages=warning' pg_psql "$pgdir" -d kodra -At "$@"; }

echo "loading $rows shipments and $rows notices ..."
sql <<SQL
SELECT dbo.kodra_test_reset();
INSERT INTO dbo.client_arc(icid,cunitname,caccount,cwechat)
  SELECT g, 'C' || g, 'A' || g, 'wx' || g FROM generate_series(1, 1000) g;
INSERT INTO dbo.ems_kind(cemskind,nsmdays,nsmtake,nsmsend,nsmsign,nsmerror)
  SELECT 'K' || g, 3, 1, 1, 1, 1 FROM generate_series(0, 9) g;
-- Shipment g was taken in (730 days) * (ROWS - g) / ROWS ago: the newest have the highest ids.
-- One in twenty is in an exception state, one in ten not yet delivered, the rest signed for.
INSERT INTO dbo.client_rec(irid,icid,cnum,cdes,creceiver,csign,csmsnumber,crsms,cemskind,nstate,
                           ddate,dadate,dsenddate,dsysdate,cbearer,csender,npayway,famount,
                           fgoods,ndays,iitem,iquantity,cserviceno,csphone,ctransnote)
  SELECT g, 1 + g % 1000, 'W' || g, 'Dest', 'R', 'S', '139' || lpad((g % 100000000)::text, 8, '0'),
         '138' || lpad((g % 100000000)::text, 8, '0'), 'K' || (g % 10),
         CASE WHEN g % 20 = 0 THEN 4 + g % 7 WHEN g % 10 = 1 THEN g % 3 ELSE 3 END,
         d, d + interval '2 days', d + interval '1 day', d, 'B', 'S', 1, 0, 0, 0, 1, 1, '', '', ''
  FROM (SELECT g, dbo.getdate() - interval '730 days' * ($rows - g) / $rows AS d
        FROM generate_series(1, $rows) g) s;
-- Two tracking rows for each shipment in an exception state.
INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo)
  SELECT irid, p, '2024-05-07 09:05', 'P', 'I' FROM dbo.client_rec, generate_series(1, 2) p
  WHERE nstate > 3;
-- One notice per shipment older than five days (its kind's type by the id), confirmed; the
-- newest thousand still waiting.
INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,iitem,ddate,cdes,ctext)
  SELECT irid, icid, 9 + irid % 4, CASE WHEN irid > $rows - 1000 THEN 0 ELSE 2 END, 1, ddate,
         csmsnumber, 'text'
  FROM dbo.client_rec WHERE ddate < dbo.getdate() - interval '5 days'
  ORDER BY irid LIMIT $rows;
INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,iitem,ddate,cdes,ctext)
  SELECT irid, icid, 12, 2, 1, ddate, csmsnumber, 'text' FROM dbo.client_rec
  WHERE ddate < dbo.getdate() - interval '5 days'
  ORDER BY irid DESC LIMIT GREATEST(0, $rows - (SELECT count(*) FROM dbo.sms_notice));
SQL

# The statements as the server runs them (the bound values written in), one per line:
# name|statement.
w3="dbo.getdate() - interval '3 days'"
w1="dbo.getdate() - interval '1 day'"
statements=(
  "sign-for selection|SELECT a.irid,a.icid,a.cnum,a.cdes,a.creceiver,a.dadate,a.csign,a.csmsnumber,a.cserviceno,a.ddate,b.cunitname,b.caccount FROM kodra.dbo.client_rec AS a INNER JOIN kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.nstate=3 AND a.csmsnumber<>'' AND a.cemskind='K3' AND a.ddate>=$w3 AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=11 AND irid=a.irid)"
  "exception selection|SELECT a.irid,a.icid,a.cnum,a.cdes,a.csmsnumber,a.creceiver,ISNULL(c.npos,255),c.cdate,c.cplace,c.cinfo,a.nstate,a.cserviceno,a.ddate,b.cunitname,b.caccount FROM kodra.dbo.client_rec AS a INNER JOIN kodra.dbo.client_arc AS b ON(a.icid=b.icid) LEFT OUTER JOIN kodra.dbo.check_detail AS c ON(a.irid=c.irid) WHERE a.nstate>3 AND a.csmsnumber<>'' AND a.cemskind='K0' AND a.ddate>=$w3 AND c.npos=(select ISNULL(max(npos),255) from kodra.dbo.check_detail where irid=a.irid) AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=12 AND irid=a.irid)"
  "dispatch selection|SELECT a.irid,a.icid,a.cnum FROM kodra.dbo.client_rec AS a INNER JOIN kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.dsenddate>$w3 AND a.crsms<>'' AND a.nstate<3 AND a.cemskind='K1' AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=10 AND irid=a.irid)"
  "pickup selection|SELECT a.irid,a.icid,a.cnum FROM kodra.dbo.client_rec AS a INNER JOIN kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.csmsnumber<>'' AND a.cemskind='K3' AND a.dsysdate>=$w1 AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=9 AND irid=a.irid)"
  "queue step (next waiting notice)|SELECT siid,cdes,ctext,ntype FROM kodra.dbo.sms_notice WHERE nstate=0 AND ddate>=$w3 LIMIT 1"
  "release of held notices|UPDATE kodra.dbo.sms_notice SET nstate=0 WHERE nstate=100"
)

indexes_off() {
  sql -c "DROP INDEX IF EXISTS dbo.sms_notice_type_rec, dbo.sms_notice_state_date,
          dbo.client_rec_kind_state_date, dbo.client_rec_kind_state, dbo.client_rec_kind_sysdate,
          dbo.client_rec_kind_senddate" >/dev/null
  sql -c "ANALYZE dbo.client_rec, dbo.sms_notice, dbo.check_detail, dbo.client_arc" >/dev/null
}
indexes_on() {
  # The index statements of sql/postgres/schema.sql, as they stand.
  grep -E '^CREATE INDEX (sms_notice_|client_rec_kind)' sql/postgres/schema.sql | sql >/dev/null
  sql -c "ANALYZE dbo.client_rec, dbo.sms_notice, dbo.check_detail, dbo.client_arc" >/dev/null
}

# Execution time in ms of one statement (an UPDATE is rolled back).
time_once() {
  local statement=$1
  printf 'BEGIN;\nSET LOCAL statement_timeout = 300000;\nEXPLAIN (ANALYZE, TIMING OFF) %s;\nROLLBACK;\n' \
    "$statement" | sql | sed -n 's/^Execution Time: \([0-9.]*\) ms$/\1/p'
}
time_median() {
  local statement=$1 a b c
  a=$(time_once "$statement")
  if awk -v t="$a" 'BEGIN { exit !(t > 10000) }'; then
    echo "$a"
    return
  fi
  b=$(time_once "$statement")
  c=$(time_once "$statement")
  printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -g | sed -n 2p
}

declare -A without with
indexes_off
for entry in "${statements[@]}"; do without[${entry%%|*}]=$(time_median "${entry#*|}"); done
indexes_on
for entry in "${statements[@]}"; do with[${entry%%|*}]=$(time_median "${entry#*|}"); done

printf '\n%-34s %14s %14s %10s\n' "statement ($rows rows)" "without (ms)" "with (ms)" "ratio"
for entry in "${statements[@]}"; do
  name=${entry%%|*}
  printf '%-34s %14.1f %14.1f %9.0fx\n' "$name" "${without[$name]}" "${with[$name]}" \
    "$(awk -v a="${without[$name]}" -v b="${with[$name]}" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done
sql -c "SELECT dbo.kodra_test_reset()" >/dev/null
