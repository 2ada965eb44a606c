-- Reference schema of the mailing database for SQLite: the tables behind the two views the
-- daemon reads, the one-row view dual, and the package qvn_utils. SQLite has no procedures:
-- each procedure is a view whose columns are its parameters, in order, with an INSTEAD OF INSERT
-- trigger holding the body; the function is a view of one row and one column.
-- Date-times are text 'YYYY-MM-DD HH:MM:SS' in local time.

CREATE TABLE clients (
  client_id          INTEGER PRIMARY KEY,
  emitent_number     INTEGER NOT NULL DEFAULT 0,
  filial_number      INTEGER NOT NULL DEFAULT 0,
  wbc_petrol_id      INTEGER NOT NULL DEFAULT 0,
  wbc_petrol_type_id INTEGER NOT NULL DEFAULT 0,  -- 1 firm, 2 private person
  clientislnr        INTEGER NOT NULL DEFAULT 0,
  clientisbonus      INTEGER NOT NULL DEFAULT 0,
  wbc_name           TEXT NOT NULL CHECK (length(wbc_name) <= 255),
  describe_date_end  TEXT,                         -- the account's block date, if any
  invitation_sent_at TEXT,                         -- set by qvn_utils.upd_status
  -- The retry schedule, kept by qvn_utils.upd_error_mail (see README.md): failed attempts in a row,
  -- how many of them in a row were refused outright (5xx; 10 give up), the last one's time, and
  -- the time the view lists the client again: 1 minute after the first failure, doubling, at most a day.
  mail_failures      INTEGER NOT NULL DEFAULT 0 CHECK (mail_failures >= 0),
  mail_refusals      INTEGER NOT NULL DEFAULT 0 CHECK (mail_refusals >= 0),
  mail_failed_at     TEXT,
  mail_retry_at      TEXT GENERATED ALWAYS AS
    (datetime(mail_failed_at, '+' || min(60 << (max(min(mail_failures, 12), 1) - 1), 86400) || ' seconds')) VIRTUAL
);

CREATE TABLE logins (
  login_id         INTEGER PRIMARY KEY,
  client_id        INTEGER NOT NULL UNIQUE REFERENCES clients (client_id),
  wbl_login_md5    TEXT NOT NULL CHECK (length(wbl_login_md5) <= 255),
  pass             TEXT CHECK (length(pass) <= 255),
  pass_unknown     INTEGER NOT NULL DEFAULT 0,     -- 1: the stored password is not known
  is_temp_password INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE client_emails (
  email_id  INTEGER PRIMARY KEY,
  client_id INTEGER NOT NULL REFERENCES clients (client_id),
  email     TEXT NOT NULL CHECK (length(email) <= 256)
);
CREATE INDEX client_emails_client ON client_emails (client_id);

CREATE TABLE qvn_configs (
  param_name TEXT PRIMARY KEY,
  param_val  TEXT
);

-- One row per delivery result the daemon reported.
CREATE TABLE mail_results (
  result_id   INTEGER PRIMARY KEY,
  client_id   INTEGER NOT NULL REFERENCES clients (client_id),
  code_err    INTEGER,                             -- null: the letter was accepted
  recorded_at TEXT NOT NULL
);
CREATE INDEX mail_results_client ON mail_results (client_id);

CREATE VIEW dual AS SELECT 'X' AS dummy;

CREATE VIEW v_qvn_configs AS SELECT param_name, param_val FROM qvn_configs;

-- Clients waiting for their invitation: every client with at least one address that upd_status
-- has not yet recorded, unless it is backing off after a failure or was given up after 10
-- refusals in a row. Addresses are joined with "; ".
CREATE VIEW v_qvn_logins_for_mail AS
SELECT c.client_id,
       c.emitent_number,
       c.filial_number,
       c.wbc_petrol_id,
       c.wbc_petrol_type_id,
       c.clientislnr,
       c.clientisbonus,
       (SELECT group_concat(email, '; ')
          FROM (SELECT e.email FROM client_emails e WHERE e.client_id = c.client_id ORDER BY e.email_id)) AS email,
       l.wbl_login_md5,
       l.pass,
       c.wbc_name,
       l.pass_unknown,
       c.describe_date_end,
       l.login_id
  FROM clients c
  LEFT JOIN logins l ON l.client_id = c.client_id
 WHERE c.invitation_sent_at IS NULL
   AND c.mail_refusals < 10
   AND (c.mail_retry_at IS NULL OR c.mail_retry_at <= datetime('now', 'localtime'))
   AND EXISTS (SELECT 1 FROM client_emails e WHERE e.client_id = c.client_id)
 ORDER BY c.client_id;

-- qvn_utils.generate_new_password: 14 characters of an alphabet without look-alikes (70 bits).
CREATE VIEW "qvn_utils.generate_new_password" AS
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 14)
SELECT group_concat(substr('ABCDEFGHJKLMNPQRSTUVWXYZ23456789', 1 + (random() & 31), 1), '') AS result FROM n;

CREATE VIEW "qvn_utils.update_pass_login" (p_qvn_id, p_qvn_password, p_is_temp_password) AS
SELECT NULL, NULL, NULL;
CREATE TRIGGER "qvn_utils.update_pass_login body" INSTEAD OF INSERT ON "qvn_utils.update_pass_login"
BEGIN
  SELECT RAISE(ABORT, 'qvn_utils.update_pass_login: no such login')
   WHERE NOT EXISTS (SELECT 1 FROM logins WHERE login_id = NEW.p_qvn_id);
  UPDATE logins
     SET pass = NEW.p_qvn_password, is_temp_password = NEW.p_is_temp_password, pass_unknown = 0
   WHERE login_id = NEW.p_qvn_id;
END;

CREATE VIEW "qvn_utils.upd_status" (pWBC_ID) AS SELECT NULL;
CREATE TRIGGER "qvn_utils.upd_status body" INSTEAD OF INSERT ON "qvn_utils.upd_status"
BEGIN
  SELECT RAISE(ABORT, 'qvn_utils.upd_status: no such client')
   WHERE NOT EXISTS (SELECT 1 FROM clients WHERE client_id = NEW.pWBC_ID);
  UPDATE clients
     SET invitation_sent_at = coalesce(invitation_sent_at, datetime('now', 'localtime')),
         mail_failures = 0, mail_refusals = 0, mail_failed_at = NULL
   WHERE client_id = NEW.pWBC_ID;
  INSERT INTO mail_results (client_id, code_err, recorded_at) VALUES (NEW.pWBC_ID, NULL, datetime('now', 'localtime'));
END;

CREATE VIEW "qvn_utils.upd_error_mail" (code_err, pWBC_ID) AS SELECT NULL, NULL;
CREATE TRIGGER "qvn_utils.upd_error_mail body" INSTEAD OF INSERT ON "qvn_utils.upd_error_mail"
BEGIN
  SELECT RAISE(ABORT, 'qvn_utils.upd_error_mail: no such client')
   WHERE NOT EXISTS (SELECT 1 FROM clients WHERE client_id = NEW.pWBC_ID);
  INSERT INTO mail_results (client_id, code_err, recorded_at)
  VALUES (NEW.pWBC_ID, NEW.code_err, datetime('now', 'localtime'));
  -- A failure while the view lists the client is a new failed attempt; 500-599 is a refusal.
  UPDATE clients
     SET mail_failures = mail_failures + 1,
         mail_refusals = CASE WHEN NEW.code_err BETWEEN 500 AND 599 THEN mail_refusals + 1 ELSE 0 END,
         mail_failed_at = datetime('now', 'localtime')
   WHERE client_id = NEW.pWBC_ID AND invitation_sent_at IS NULL
     AND mail_refusals < 10 AND (mail_retry_at IS NULL OR mail_retry_at <= datetime('now', 'localtime'));
  -- One that comes while it is not listed belongs to the attempt already counted (the letter to
  -- another address of the client): it does not count again, but a transient failure (4xx, a
  -- socket error) still means that attempt was not refused outright.
  UPDATE clients SET mail_refusals = 0
   WHERE client_id = NEW.pWBC_ID AND invitation_sent_at IS NULL AND (NEW.code_err BETWEEN 500 AND 599) IS NOT TRUE;
END;

-- The operator's reset of the retry schedule: the client is listed again at the next poll.
CREATE VIEW "qvn_utils.reset_mail_retry" (pWBC_ID) AS SELECT NULL;
CREATE TRIGGER "qvn_utils.reset_mail_retry body" INSTEAD OF INSERT ON "qvn_utils.reset_mail_retry"
BEGIN
  SELECT RAISE(ABORT, 'qvn_utils.reset_mail_retry: no such client')
   WHERE NOT EXISTS (SELECT 1 FROM clients WHERE client_id = NEW.pWBC_ID);
  UPDATE clients SET mail_failures = 0, mail_refusals = 0, mail_failed_at = NULL WHERE client_id = NEW.pWBC_ID;
END;
