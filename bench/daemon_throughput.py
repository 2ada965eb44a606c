"""Whole-daemon benchmark: qvnmd with IdleBetweenMailDelay=0 and MaxGateways=32 mails N pending logins
(default 2,000, one address each) through Postfix's smtp-sink, with SQLite and with PostgreSQL, and then
Postfix's smtp-source sends N messages of the same size from 32 sessions to the same sink. Prints a table
per driver:
- letters per second from the first poll (the journal's "found new login" line) to the moment the last
  result was recorded, smtp-source's messages per second and the ratio daemon/smtp-source;
- CPU per letter of the daemon and, on PostgreSQL, of the server's backends serving it: on one machine
  the server's work shares the cores with the daemon's and the sink's;
- peak threads, peak open descriptors and peak memory (VmHWM) of the qvnmd process, sampled every 50 ms;
- peak pool connections: PostgreSQL backends of the test database (the pool, capped at MaxGateways + 2,
  plus the mailing lock's own session), or the daemon's descriptors on the SQLite file;
- duplicates (letters beyond one per recipient, counted in the sink's per-message dump files) and lost
  outcomes (logins without a result in the database after the run): both must be 0.
On 2 cores, 10,000 logins: 4,400-6,100 letters/s on SQLite and 3,650-5,700 on PostgreSQL (0.59-0.87 and
0.46-0.63 of smtp-source's 6,000-9,200 msg/s in the same run), 5 threads (the SMTP sessions share one loop
thread on 2 cores), 42-44 descriptors, 22 MiB, one or two pool sessions, no duplicate and no lost outcome;
an open-file limit of 1024 changes none of it. A thread per letter and one round trip per recorded outcome
gave 2,100-2,900 letters/s (0.25-0.40), with 37 threads and about 105 descriptors.
Run by hand, never by make test; --nofile sets the daemon's open-file limit (as a unit's LimitNOFILE=):

    /usr/bin/python3 bench/daemon_throughput.py [--build build] [--logins 2000] [--drivers sqlite,postgresql]
                                                [--nofile 1024] [--tls] [--letters-per-session N]

--letters-per-session N writes LettersPerSession=N into QVNMD.ini; above 1 smtp-source runs with -d (its
sessions carry many messages too). On a quiet machine, 10,000 logins, one run: LettersPerSession=100 gave
13,790 letters/s on SQLite and 13,530 on PostgreSQL (0.68 and 0.63 of smtp-source -d's 20,300-21,600 msg/s;
LettersPerSession=1 in the same run of the script: 6,250 and 5,530), 63 and 43 us of daemon CPU a letter
against 135-141 us; over TLS with the same setting Tls=1 10,780 (0.73 of plain) and Tls=2 9,260 (0.63).
The daemon is not short of CPU there: with 32 sessions it waits on the round trips of each letter. --tls runs each driver three times against the bench's own sink
(bench_tls_sink, built with the benchmarks: bench/tls_sink.cpp): plain text, Tls=1 and Tls=2, both verified
with the sink's test authority as TlsCAFile (SMTPHost=127.0.0.1, an address its certificate carries). It
prints each TLS run's letters/s over the plain run's, and the handshakes the sink saw resume a session: a
share of those after the first wave (the full handshakes before the first resumed one, the sessions that
started together before any session was kept). smtp-source runs in the plain run only, against the same
sink. On 2 cores shared with other builds, 10,000 logins on SQLite, one run each: with a TLS context per
letter (before) plain 6,650 letters/s, Tls=1 710 (0.11), Tls=2 735 (0.11), nothing resumed; with the
context shared per server and its sessions resumed, plain 6,170, Tls=1 1,515 (0.25), Tls=2 1,545 (0.25),
99.9-100 % of the handshakes after the first wave resumed; no duplicate, no lost outcome, 29 MiB peak in
both. The sink takes 12,700-14,200 msg/s in plain text from bench_smtp_client's 32 threads (smtp-source
reaches 7,800-8,200 against it); over TLS it spends about as much CPU a letter as the daemon (0.45 and
0.5 ms), and both share the 2 cores.

--drivers also takes odbc-sqlite (SQLite's ODBC driver on the same file) and odbc-postgresql (psqlODBC);
each is measured after the native driver of its database, in the same run, and the ratio is printed.
Over ODBC, 10,000 logins, on a quiet machine: odbc-sqlite/sqlite 0.98 and 1.06 (7,660 and 7,850 letters/s; a run
of one outcome text goes as many-row inserts, since SQLite's ODBC driver compiles a statement at every
execution: one execution per outcome gave 0.75-0.77), odbc-postgresql/postgresql 0.97 and 1.11 (6,400 and 6,720
letters/s over psqlODBC, with outcomes sent as parameter arrays; one execution per outcome gave 0.42); no
duplicate and no lost outcome in any run.
"""
import argparse
import collections
import datetime
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The first poll comes IdleDelay after the start, the next one IdleDelay after the batch was handed over.
# A later poll can no longer mail a login twice (the daemon leaves out every letter still on its way until
# its outcome is recorded), so the delay only has to keep the first batch whole: 5 s just shortens the wait.
IDLE_DELAY = 5
MAX_GATEWAYS = 32
SAMPLE_EVERY = 0.05
# The run ends this long after the last new result when results are missing (lost outcomes).
STALL_LIMIT = 60
BENCH_DOMAIN = "bench.example"
SOURCE_RECIPIENT = "source@source.example"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def data_sql(n):
    # create-db --no-demo inserts the switches at their defaults: these replace them.
    lines = ["DELETE FROM qvn_configs;",
             "INSERT INTO qvn_configs (param_name, param_val) VALUES ('TYPE_BLOCK_DESCRIBE', '-1'), "
             "('ADV_PASS_SECUR', '0');"]
    for i in range(1, n + 1):
        cid = 10000 + i
        lines.append("INSERT INTO clients (client_id, emitent_number, filial_number, wbc_petrol_id, "
                     "wbc_petrol_type_id, wbc_name) VALUES (%d, 1, 1, %d, 1, 'Клиент %d');" % (cid, cid, i))
        lines.append("INSERT INTO logins (login_id, client_id, wbl_login_md5, pass) VALUES "
                     "(%d, %d, 'login%d', 'Pass%d');" % (cid + 100000, cid, i, i))
        lines.append("INSERT INTO client_emails (client_id, email) VALUES (%d, 'client%d@%s');"
                     % (cid, i, BENCH_DOMAIN))
    return "\n".join(lines) + "\n"


# Outcome queries; {s} is the schema prefix of the driver.
RECORDED_CLIENTS = "SELECT count(DISTINCT client_id) FROM {s}mail_results"
OUTCOMES = ("SELECT (SELECT count(*) FROM {s}mail_results), (SELECT count(DISTINCT client_id) FROM {s}mail_results), "
            "(SELECT count(*) FROM {s}mail_results WHERE code_err IS NOT NULL), "
            "(SELECT count(*) FROM {s}logins l WHERE NOT EXISTS "
            "(SELECT 1 FROM {s}mail_results r WHERE r.client_id = l.client_id))")


class Sqlite:
    name = "sqlite"

    def __init__(self, work, n):
        self.path = os.path.join(work, "qvn.db")
        subprocess.run(["bash", os.path.join(ROOT, "scripts/create-db"), "sqlite", self.path, "--no-demo"], check=True)
        subprocess.run(["sqlite3", "-bail", self.path], input="BEGIN;\n" + data_sql(n) + "COMMIT;\n",
                       text=True, check=True)
        # Autocommit: a count holds the file's shared lock only while it runs.
        self.db = sqlite3.connect(self.path, timeout=10, isolation_level=None)

    def ini(self):
        return ["[ORACLE]", "TNS=sqlite:" + self.path]

    def sample(self, pid, fds):
        """(clients with a result, the daemon's descriptors on the database file)."""
        on_file = 0
        for fd in fds:
            try:
                on_file += os.readlink("/proc/%d/fd/%s" % (pid, fd)) == self.path
            except OSError:
                pass
        return self.db.execute(RECORDED_CLIENTS.format(s="")).fetchone()[0], on_file

    def outcomes(self):
        """(result rows, clients with a result, failed results, logins without a result)."""
        return tuple(self.db.execute(OUTCOMES.format(s="")).fetchone())

    def close(self):
        self.db.close()


# The daemon logs in as an ordinary role: the superuser's reserved connections stay free for this
# script even when the daemon's session pool has taken every other connection of the server.
GRANTS = """
CREATE ROLE qvn LOGIN;
GRANT USAGE ON SCHEMA qvn, qvn_utils TO qvn;
GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA qvn TO qvn;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA qvn TO qvn;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA qvn_utils TO qvn;
GRANT EXECUTE ON ALL PROCEDURES IN SCHEMA qvn_utils TO qvn;
"""


class Psql:
    """One psql session kept open for the samples: a new process every 50 ms would cost a core's share."""
    END = "--end-of-result--"

    def __init__(self, conn):
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-At", "-F", "|", "-d", conn], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ, PGCLIENTENCODING="UTF8"))

    def row(self, sql):
        self.proc.stdin.write(sql + ";\n\\echo " + self.END + "\n")
        self.proc.stdin.flush()
        rows = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("psql ended")
            if line.rstrip("\n") == self.END:
                return tuple(int(v) for v in rows[0].split("|")) if rows else None
            rows.append(line.rstrip("\n"))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class Postgres:
    name = "postgresql"

    def __init__(self, work, n):
        self.dir = os.path.join(work, "pg")
        self.session = None
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts/pg-cluster"), "start", self.dir],
                             capture_output=True, text=True, check=True).stdout
        env = dict(line.split(" ", 1)[1].split("=", 1) for line in out.splitlines() if line.startswith("export "))
        self.host = env["QVN_TEST_PG_HOST"].strip("'")
        self.port = env["QVN_TEST_PG_PORT"].strip("'")
        self.conn = "host=%s port=%s user=postgres dbname=qvn_bench" % (self.host, self.port)
        admin = "host=%s port=%s user=postgres dbname=postgres" % (self.host, self.port)
        subprocess.run(["psql", "-X", "-q", "-d", admin, "-c", "CREATE DATABASE qvn_bench"], check=True)
        subprocess.run(["bash", os.path.join(ROOT, "scripts/create-db"), "postgresql", self.conn, "--no-demo"],
                       check=True)
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.conn, "--single-transaction"],
                       input="SET search_path TO qvn;\n" + data_sql(n) + GRANTS, text=True, check=True,
                       env=dict(os.environ, PGCLIENTENCODING="UTF8"), stdout=subprocess.DEVNULL)
        self.session = Psql(self.conn)

    def ini(self):
        return ["[ORACLE]", "TNS=\"host=%s port=%s dbname=qvn_bench\"" % (self.host, self.port), "User=qvn",
                "Password="]

    def sample(self, pid, fds):
        """(clients with a result, backends of the test database but this script's own)."""
        return self.session.row("SELECT (%s), (SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                "'qvn_bench' AND pid <> pg_backend_pid())" % RECORDED_CLIENTS.format(s="qvn."))

    def outcomes(self):
        return self.session.row(OUTCOMES.format(s="qvn."))

    def server_cpu(self):
        """CPU seconds of the server processes serving the daemon (its backends), while they run."""
        pids = subprocess.run(["psql", "-X", "-At", "-d", self.conn, "-c",
                               "SELECT pid FROM pg_stat_activity WHERE datname = 'qvn_bench' "
                               "AND pid <> pg_backend_pid()"], capture_output=True, text=True).stdout.split()
        return sum(cpu_seconds(int(pid)) for pid in pids)

    def close(self):
        if self.session is not None:
            self.session.close()
        subprocess.run(["bash", os.path.join(ROOT, "scripts/pg-cluster"), "destroy", self.dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class OdbcSqlite(Sqlite):
    """The same SQLite file reached through SQLite's ODBC driver (libsqliteodbc)."""
    name = "odbc-sqlite"
    native = "sqlite"

    def ini(self):
        return ["[ORACLE]", "TNS=\"odbc:DRIVER={SQLite3};DATABASE=%s\"" % self.path]


class OdbcPostgres(Postgres):
    """The same PostgreSQL database reached through psqlODBC (odbc-postgresql)."""
    name = "odbc-postgresql"
    native = "postgresql"

    def ini(self):
        return ["[ORACLE]", "TNS=\"odbc:DRIVER={PostgreSQL Unicode};SERVER=%s;PORT=%s;DATABASE=qvn_bench\""
                % (self.host, self.port), "User=qvn", "Password="]


class TlsSink:
    """bench_tls_sink (bench/tls_sink.cpp): plain text, TLS from the first byte or STARTTLS, a certificate
    for 127.0.0.1 from a test authority it writes to ca.pem (the daemon's TlsCAFile). It counts per
    recipient, the TLS handshakes and the resumed ones, and writes them to a summary file on SIGUSR1."""

    def __init__(self, work, build, mode):
        self.ca_file = os.path.join(work, "ca.pem")
        self.summary = os.path.join(work, "sink-summary")
        self.port = free_port()
        self.proc = subprocess.Popen([os.path.join(ROOT, build, "bench", "bench_tls_sink"), mode, str(self.port),
                                      self.ca_file, self.summary], stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("listening"):
            raise RuntimeError("bench_tls_sink did not start")

    def counts(self):
        """The summary as it stands: ({field: value}, letters per recipient)."""
        if os.path.exists(self.summary):
            os.unlink(self.summary)
        self.proc.send_signal(signal.SIGUSR1)
        for _ in range(1000):
            if os.path.exists(self.summary):
                break
            time.sleep(0.01)
        fields, per_recipient = {}, collections.Counter()
        with open(self.summary) as f:
            for line in f:
                parts = line.split()
                if parts[0] == "rcpt":
                    per_recipient[parts[1].lower()] = int(parts[2])
                else:
                    fields[parts[0]] = int(parts[1])
        return fields, per_recipient

    def taken(self):
        return self.counts()[0]["messages"]

    def letters(self):
        fields, per_recipient = self.counts()
        return per_recipient, fields["mean_size"]

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Sink:
    """smtp-sink dumping every mail transaction to a file of its own (the sender, each recipient, the
    message), so duplicates are counted per recipient."""

    def __init__(self, work):
        self.dump = os.path.join(work, "sink")
        os.mkdir(self.dump)
        os.chmod(self.dump, 0o777)  # as root the sink writes as nobody
        self.port = free_port()
        cmd = (["smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else []) +
               ["-d", os.path.join(self.dump, "%H%M%S."), "127.0.0.1:%d" % self.port, "1024"])
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def files(self):
        return os.listdir(self.dump)

    def taken(self):
        return len(self.files())

    def letters(self):
        """(letters per recipient, mean bytes of a message as the client sent it)."""
        per_recipient = collections.Counter()
        sizes = []
        for name in self.files():
            with open(os.path.join(self.dump, name), "rb") as f:
                data = f.read()
            lines = data.split(b"\n")
            received = next((i for i, l in enumerate(lines) if l.startswith(b"Received: ")), len(lines))
            for l in lines[:received]:
                if l.startswith(b"X-Rcpt-Args: "):
                    per_recipient[l[13:].split()[0].strip(b"<>").decode("latin-1").lower()] += 1
            sizes.append(len(b"\n".join(lines[received + 3:])))  # the sink's Received: header is 3 lines
        return per_recipient, (sum(sizes) / len(sizes) if sizes else 0)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def smtp_source(port, n, size, reuse):
    """Seconds smtp-source takes for n messages of `size` bytes from 32 sessions, one message each, or with
    `reuse` as many as each connection carries (-d)."""
    start = time.monotonic()
    subprocess.run(["smtp-source", "-s", str(MAX_GATEWAYS)] + (["-d"] if reuse else []) +
                   ["-m", str(n), "-l", str(size), "-M", "bench", "-f", "sender@source.example", "-t",
                    SOURCE_RECIPIENT, "127.0.0.1:%d" % port], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def proc_status(pid):
    fields = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        pass
    return fields


def journal_time(line):
    # "dd.mm.yyyy hh:mm:ss.zzz> ..."
    return datetime.datetime.strptime(line[:23], "%d.%m.%Y %H:%M:%S.%f").timestamp()


def cpu_seconds(pid):
    """User and system CPU seconds of a running process; 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Peaks:
    def __init__(self):
        self.threads = self.fds = self.kb = self.connections = 0

    def add(self, pid, db):
        st = proc_status(pid)
        self.threads = max(self.threads, int(st.get("Threads", "0")))
        self.kb = max(self.kb, int(st.get("VmHWM", "0 kB").split()[0]))
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            fds = []
        self.fds = max(self.fds, len(fds))
        recorded, connections = db.sample(pid, fds)
        self.connections = max(self.connections, connections)
        return recorded


def row(label, value):
    print("  %-44s %s" % (label, value))


# The --tls runs: the daemon's Tls value and the bench sink's mode.
TLS_MODES = (("plain", 0, "plain"), ("Tls=1", 1, "implicit"), ("Tls=2", 2, "starttls"))


def run(driver_class, build, n, nofile, tls=None, letters_per_session=1):
    """One daemon run. `tls`: None for smtp-sink, else one of TLS_MODES against bench_tls_sink."""
    work = tempfile.mkdtemp(prefix="qvn-bench-")
    if os.geteuid() == 0:
        os.chmod(work, 0o755)  # the sink (nobody) and the PostgreSQL server (postgres) reach into it
    sink = daemon = None
    db = None
    try:
        db = driver_class(work, n)
        sink = Sink(work) if tls is None else TlsSink(work, build, tls[2])
        for src in ("qvnmdmailheader.txt", "qvnmdmailfooter.txt", "qvnmdmailinvalidfooter.txt"):
            shutil.copy(os.path.join(ROOT, "scripts/demo-files", src), work)
        ini = db.ini() + ["[Management]", "IdleDelay=%d" % IDLE_DELAY, "IdleBetweenMailDelay=0", "Debug=0",
                          "MaxGateways=%d" % MAX_GATEWAYS, "[Mail]", "MailSender=noreply@qvn.example",
                          "SMTPHost=127.0.0.1", "SMTPPort=%d" % sink.port]
        if tls is not None and tls[1] != 0:
            ini += ["Tls=%d" % tls[1], "TlsCAFile=" + sink.ca_file]
        if letters_per_session != 1:
            ini += ["LettersPerSession=%d" % letters_per_session]
        with open(os.path.join(work, "QVNMD.ini"), "wb") as f:
            f.write(("\r\n".join(ini) + "\r\n").encode("cp1251"))
        daemon = subprocess.Popen([os.path.join(ROOT, build, "qvnmd"), "--base-dir", work],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=lambda: nofile and
                                  resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)))
        peaks = Peaks()
        done_at = None
        limit = time.time() + IDLE_DELAY + 600
        last_count, last_change = 0, time.time() + IDLE_DELAY
        while time.time() < limit and daemon.poll() is None:
            count = peaks.add(daemon.pid, db)
            now = time.time()
            if count >= n:
                done_at = now
                break
            if count != last_count:
                last_count, last_change = count, now
            elif now - last_change > STALL_LIMIT:
                break
            time.sleep(max(0.0, now + SAMPLE_EVERY - time.time()))
        if daemon.poll() is None:
            peaks.add(daemon.pid, db)
        daemon_cpu = cpu_seconds(daemon.pid)
        server_cpu = db.server_cpu() if hasattr(db, "server_cpu") else None
        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait(timeout=120)
        daemon = None
        rows, recorded, failed, lost = db.outcomes()
        with open(os.path.join(work, "QVNMD.jrn"), "rb") as f:
            journal = f.read().decode("cp1251").splitlines()
        polls = [(journal_time(l), int(l.rsplit(" ", 1)[1])) for l in journal if "> found new login: " in l]
        error_lines = [l[25:] for l in journal if "Error" in l or "not available" in l]
        kinds = collections.Counter()
        for l in error_lines:
            kinds[(l.split(" ", 1)[1] if l.split(" ", 1)[0].isdigit() else l)[:160]] += 1  # without the thread id

        per_recipient, size = sink.letters()
        daemon_recipients = {a: c for a, c in per_recipient.items() if a.endswith("@" + BENCH_DOMAIN)}
        duplicates = sum(c - 1 for c in daemon_recipients.values())
        handshakes = sink.counts()[0] if isinstance(sink, TlsSink) and tls[1] != 0 else None
        source_seconds = None
        if tls is None or tls[1] == 0:  # smtp-source speaks plain text only
            before = sink.taken()
            source_seconds = smtp_source(sink.port, n, int(size), letters_per_session > 1)
            source_got = sink.taken() - before

        print("%s%s: %d logins, open-file limit %d, MaxGateways %d, LettersPerSession %d, %s" % (
              db.name, "" if tls is None else " " + tls[0], n, nofile or resource.getrlimit(resource.RLIMIT_NOFILE)[0],
              MAX_GATEWAYS, letters_per_session, "smtp-sink" if tls is None else "bench_tls_sink"))
        if done_at is not None and polls:
            seconds = done_at - polls[0][0]
            rate = n / seconds
            row("letters/s (first poll to last result)", "%.1f  (%d letters in %.2f s)" % (rate, n, seconds))
        else:
            rate = 0.0
            row("letters/s (first poll to last result)", "did not finish: %d of %d logins have a result"
                % (recorded, n))
        if source_seconds is not None:
            source_rate = n / source_seconds
            row("smtp-source -s %d%s -m %d -l %d, msg/s" % (MAX_GATEWAYS, " -d" if letters_per_session > 1 else "",
                                                            n, int(size)),
                "%.1f  (%d messages at the sink in %.2f s)" % (source_rate, source_got, source_seconds))
            row("ratio daemon/smtp-source", "%.2f" % (rate / source_rate))
        if handshakes is not None:
            # The first wave: the full handshakes made before any session could be kept (the sessions
            # that started together at the beginning); every later one could resume.
            later = handshakes["handshakes"] - handshakes["first_wave"]
            row("TLS handshakes, resumed", "%d, %d  (%.1f %% of the %d after the first wave of %d)" % (
                handshakes["handshakes"], handshakes["resumed"], 100.0 * handshakes["resumed"] / later,
                later, handshakes["first_wave"]) if handshakes["resumed"] else "%d, none" % handshakes["handshakes"])
        # On one machine the database server's work competes with the daemon's and the sink's for the cores.
        row("CPU per letter: daemon%s" % (", database server" if server_cpu is not None else ""),
            "%.0f us%s" % (daemon_cpu / n * 1e6, "" if server_cpu is None else ", %.0f us" % (server_cpu / n * 1e6)))
        row("peak threads", "%d" % peaks.threads)
        row("peak open descriptors", "%d" % peaks.fds)
        row("peak RSS (VmHWM)", "%.1f MiB" % (peaks.kb / 1024.0))
        if isinstance(db, Postgres):
            row("peak pool connections (backends of the db)", "%d  (pool cap %d + the mailing lock's session)"
                % (peaks.connections, MAX_GATEWAYS + 2))
        else:
            row("peak pool connections (fds on the db file)", "%d  (pool cap %d)" % (peaks.connections,
                                                                                     MAX_GATEWAYS + 2))
        row("duplicates at the sink (must be 0)", "%d" % duplicates)
        row("lost outcomes (must be 0)", "%d" % lost)
        row("sink recipients / logins with a result", "%d / %d  (result rows %d, failed %d)"
            % (len(daemon_recipients), recorded, rows, failed))
        # A later poll lists the letters whose outcome is not recorded yet, and leaves them out as in flight.
        row("polls with logins (logins listed)", "%d (%s)" % (len(polls), ", ".join(str(c) for t, c in polls)))
        row("journal error lines, exit status", "%d, %s" % (len(error_lines), status))
        for text, count in kinds.most_common(3):
            row("journal", "%d x %s" % (count, text))
        sys.stdout.flush()
        return rate
    finally:
        if daemon is not None:
            daemon.kill()
            daemon.wait()
        if sink is not None:
            sink.close()
        if db is not None:
            db.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--logins", type=int, default=2000)
    parser.add_argument("--drivers", default="sqlite,postgresql")
    parser.add_argument("--nofile", type=int, default=0,
                        help="open-file limit of qvnmd (a unit's LimitNOFILE=); 0: inherit this shell's")
    parser.add_argument("--tls", action="store_true",
                        help="plain, Tls=1 and Tls=2 (verified with the sink's CA) against bench_tls_sink")
    parser.add_argument("--letters-per-session", type=int, default=1, help="the daemon's LettersPerSession")
    args = parser.parse_args()
    for tool in ("smtp-sink", "smtp-source"):
        if not shutil.which(tool):
            sys.exit("%s not found (Debian package postfix)" % tool)
    drivers = {d.name: d for d in (Sqlite, Postgres, OdbcSqlite, OdbcPostgres)}
    names = args.drivers.split(",")
    # An ODBC driver is compared with the native driver of the same database, measured in the same run.
    for name in list(names):
        native = getattr(drivers[name], "native", None)
        if native and native not in names:
            names.insert(names.index(name), native)
    print("qvnmd %s/qvnmd, %d pending logins, one address each, IdleBetweenMailDelay=0, smtp-sink"
          % (args.build, args.logins))
    if args.tls:
        for name in names:
            rates = {mode[0]: run(drivers[name], args.build, args.logins, args.nofile, mode, args.letters_per_session)
                     for mode in TLS_MODES}
            for mode in TLS_MODES[1:]:
                print("%s %s / plain letters/s: %.2f" % (name, mode[0], rates[mode[0]] / rates["plain"]
                                                         if rates["plain"] else 0))
        return
    rates = {}
    for name in names:
        rates[name] = run(drivers[name], args.build, args.logins, args.nofile,
                          letters_per_session=args.letters_per_session)
    for name in names:
        native = getattr(drivers[name], "native", None)
        if native and rates.get(native):
            print("%s / %s letters/s: %.2f" % (name, native, rates[name] / rates[native]))


if __name__ == "__main__":
    main()
