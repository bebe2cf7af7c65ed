-- What kodra-smsd needs on the Microsoft SQL Server that holds the Kodra database. Run it as a
-- database administrator (sqlcmd -S server -i sql-server-prerequisites.sql) after choosing a
-- password. The server works in database kodra, schema dbo, on tables and procedures that the
-- Kodra system already has; this script only checks them and creates a login with exactly the
-- rights the server uses.

USE kodra;
GO

-- 1. The text columns must be code page 936 (a Chinese_PRC collation, e.g. Chinese_PRC_CI_AS):
--    the server exchanges GBK text with the driver (ClientCharset = GBK).
SELECT t.name AS table_name, c.name AS column_name, c.collation_name,
       COLLATIONPROPERTY(c.collation_name, 'CodePage') AS code_page
FROM sys.columns c JOIN sys.tables t ON t.object_id = c.object_id
WHERE SCHEMA_NAME(t.schema_id) = 'dbo' AND c.collation_name IS NOT NULL
  AND COLLATIONPROPERTY(c.collation_name, 'CodePage') <> 936
  AND t.name IN ('client_arc', 'client_rec', 'check_detail', 'check_detail_en',
                 'client_rec_pack', 'client_rec_weight', 'rec_trans', 'sms_notice', 'sms_set',
                 'sys_dict', 'ems_kind', 'man_main', 'sys_phone_rec', 'file_share');
-- (no rows: every text column is code page 936)

-- 2. The tables and the four procedures exist (14 + 4 rows).
SELECT name, type_desc FROM sys.objects
WHERE SCHEMA_NAME(schema_id) = 'dbo'
  AND name IN ('client_arc', 'client_rec', 'check_detail', 'check_detail_en',
               'client_rec_pack', 'client_rec_weight', 'rec_trans', 'sms_notice', 'sms_set',
               'sys_dict', 'ems_kind', 'man_main', 'sys_phone_rec', 'file_share',
               'cp_sms_receive_add', 'cp_sms_send_add', 'cp_sms_trans_set',
               'cp_phone_memory_update')
ORDER BY type_desc, name;
GO

-- 3. The indexes the server's statements rely on (each is made when no index of that name
--    exists; an index on the same leading columns under another name serves as well). At
--    1,000,000 shipments and notices each cuts its statement from a scan of the table to a
--    few pages (bench/db/index_scans.sh measures them).
--    Every notice job's NOT EXISTS(SELECT 1 FROM sms_notice WHERE ntype=... AND irid=...):
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.sms_notice')
               AND name = 'sms_notice_type_rec')
  CREATE INDEX sms_notice_type_rec ON dbo.sms_notice (ntype, irid);
--    The queue step's next waiting notice (nstate=0 AND ddate>=...) and the release of held
--    notices (nstate=100):
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.sms_notice')
               AND name = 'sms_notice_state_date')
  CREATE INDEX sms_notice_state_date ON dbo.sms_notice (nstate, ddate);
--    The windows of the sign-for (nstate=3) and exception (nstate>3) selections by ddate:
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.client_rec')
               AND name = 'client_rec_kind_state_date')
  CREATE INDEX client_rec_kind_state_date ON dbo.client_rec (cemskind, nstate, ddate);
--    The pick-up selection's window (dsysdate):
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.client_rec')
               AND name = 'client_rec_kind_sysdate')
  CREATE INDEX client_rec_kind_sysdate ON dbo.client_rec (cemskind, dsysdate);
--    The dispatch selection's window (dsenddate):
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = OBJECT_ID('dbo.client_rec')
               AND name = 'client_rec_kind_senddate')
  CREATE INDEX client_rec_kind_senddate ON dbo.client_rec (cemskind, dsenddate);
GO

-- 4. The login and its database user. The password goes into the registry file with
--    "kodra-reg set Item2 -" (read from standard input), the login name with
--    "kodra-reg set Item5 kodra_smsd".
USE master;
GO
CREATE LOGIN kodra_smsd WITH PASSWORD = N'choose-a-long-password', DEFAULT_DATABASE = kodra,
  CHECK_POLICY = ON;
GO
USE kodra;
GO
CREATE USER kodra_smsd FOR LOGIN kodra_smsd WITH DEFAULT_SCHEMA = dbo;
GO

-- 5. Exactly the rights the server uses: it reads these tables, adds notices, moves their
--    state, records sign-offs and telephone-order steps, and calls the four procedures.
GRANT SELECT ON dbo.client_arc TO kodra_smsd;
GRANT SELECT ON dbo.client_rec TO kodra_smsd;
GRANT SELECT ON dbo.check_detail TO kodra_smsd;
GRANT SELECT ON dbo.check_detail_en TO kodra_smsd;  -- when the system keeps English texts
GRANT SELECT ON dbo.client_rec_pack TO kodra_smsd;
GRANT SELECT ON dbo.client_rec_weight TO kodra_smsd;
GRANT SELECT ON dbo.rec_trans TO kodra_smsd;
GRANT SELECT ON dbo.sms_set TO kodra_smsd;
GRANT SELECT ON dbo.sys_dict TO kodra_smsd;
GRANT SELECT ON dbo.ems_kind TO kodra_smsd;
GRANT SELECT ON dbo.man_main TO kodra_smsd;
GRANT SELECT ON dbo.file_share TO kodra_smsd;
GRANT SELECT, INSERT ON dbo.sms_notice TO kodra_smsd;
GRANT UPDATE (nstate) ON dbo.sms_notice TO kodra_smsd;
GRANT UPDATE (dadate, csign, nstate, creserve) ON dbo.client_rec TO kodra_smsd;
GRANT SELECT ON dbo.sys_phone_rec TO kodra_smsd;
GRANT UPDATE (cnum, dtdate, dsdate, csign, npub, cmemo) ON dbo.sys_phone_rec TO kodra_smsd;
GRANT EXECUTE ON dbo.cp_sms_receive_add TO kodra_smsd;
GRANT EXECUTE ON dbo.cp_sms_send_add TO kodra_smsd;
GRANT EXECUTE ON dbo.cp_sms_trans_set TO kodra_smsd;
GRANT EXECUTE ON dbo.cp_phone_memory_update TO kodra_smsd;
GO

-- 6. Connections: the server holds 20 sessions for its whole life, one more for the lease of a
--    standby pair (--standby-group; sp_getapplock needs no further right), and one during
--    "kodra-smsd --check". Each server of a standby pair holds its own 20 (+1).
-- The sessions show up with program_name 'kodra-smsd' (APP = kodra-smsd in odbc.ini):
SELECT session_id, login_name, host_name, program_name, status
FROM sys.dm_exec_sessions WHERE program_name = 'kodra-smsd';
GO
