"""Whole-daemon benchmark: qvnmd with IdleBetweenMailDelay=0 mails N pending logins (default 2,000,
one address each) through Postfix's smtp-sink, with SQLite and with PostgreSQL. Prints, per driver,
letters per second from the first poll (the journal's "found new login" line) to the moment the last
result was recorded, the peak number of threads and the peak memory (VmHWM) of the qvnmd process.
Run by hand, never by make test:

    /usr/bin/python3 bench/daemon_throughput.py [--build build] [--logins 2000] [--drivers sqlite,postgresql]
                                                [--nofile 20000]
"""
import argparse
import datetime
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The next poll comes IdleDelay after the batch was handed over: long enough that no poll lists a login
# whose letter is still on its way (it would be sent twice).
IDLE_DELAY = 30


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def data_sql(n):
    lines = ["INSERT INTO qvn_configs (param_name, param_val) VALUES ('TYPE_BLOCK_DESCRIBE', '-1'), "
             "('ADV_PASS_SECUR', '0');"]
    for i in range(1, n + 1):
        cid = 10000 + i
        lines.append("INSERT INTO clients (client_id, emitent_number, filial_number, wbc_petrol_id, "
                     "wbc_petrol_type_id, wbc_name) VALUES (%d, 1, 1, %d, 1, 'Клиент %d');" % (cid, cid, i))
        lines.append("INSERT INTO logins (login_id, client_id, wbl_login_md5, pass) VALUES "
                     "(%d, %d, 'login%d', 'Pass%d');" % (cid + 100000, cid, i, i))
        lines.append("INSERT INTO client_emails (client_id, email) VALUES (%d, 'client%d@bench.example');" % (cid, i))
    return "\n".join(lines) + "\n"


class Sqlite:
    name = "sqlite"

    def __init__(self, work, n):
        self.path = os.path.join(work, "qvn.db")
        subprocess.run(["bash", os.path.join(ROOT, "scripts/create-db"), "sqlite", self.path, "--no-demo"], check=True)
        subprocess.run(["sqlite3", "-bail", self.path], input="BEGIN;\n" + data_sql(n) + "COMMIT;\n",
                       text=True, check=True)

    def ini(self):
        return ["[ORACLE]", "TNS=sqlite:" + self.path]

    def results(self):
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 10000", self.path, "SELECT count(*) FROM mail_results"],
                             capture_output=True, text=True)
        return int(out.stdout.strip() or 0)

    def connections(self):
        return 0

    def close(self):
        pass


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


class Postgres:
    name = "postgresql"

    def __init__(self, work, n):
        self.dir = os.path.join(work, "pg")
        if os.geteuid() == 0:
            os.chmod(work, 0o755)
        out = subprocess.run(["bash", os.path.join(ROOT, "scripts/pg-cluster"), "start", self.dir],
                             capture_output=True, text=True, check=True).stdout
        env = dict(line.split(" ", 1)[1].split("=", 1) for line in out.splitlines() if line.startswith("export "))
        self.host = env["QVN_TEST_PG_HOST"].strip("'")
        self.port = env["QVN_TEST_PG_PORT"].strip("'")
        self.conn = "host=%s port=%s user=postgres dbname=qvn_bench" % (self.host, self.port)
        self.psql("dbname=postgres", "CREATE DATABASE qvn_bench")
        subprocess.run(["bash", os.path.join(ROOT, "scripts/create-db"), "postgresql", self.conn, "--no-demo"],
                       check=True)
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.conn, "--single-transaction"],
                       input="SET search_path TO qvn;\n" + data_sql(n) + GRANTS, text=True, check=True,
                       env=dict(os.environ, PGCLIENTENCODING="UTF8"), stdout=subprocess.DEVNULL)

    def psql(self, db, sql):
        conn = "host=%s port=%s user=postgres %s" % (self.host, self.port, db)
        return subprocess.run(["psql", "-X", "-q", "-At", "-d", conn, "-c", sql], capture_output=True, text=True).stdout

    def ini(self):
        return ["[ORACLE]", "TNS=\"host=%s port=%s dbname=qvn_bench\"" % (self.host, self.port), "User=qvn",
                "Password="]

    def results(self):
        return int(self.psql("dbname=qvn_bench", "SELECT count(*) FROM qvn.mail_results").strip() or 0)

    def connections(self):
        return int(self.psql("dbname=qvn_bench", "SELECT count(*) FROM pg_stat_activity WHERE usename = 'qvn'")
                   .strip() or 0)

    def close(self):
        subprocess.run(["bash", os.path.join(ROOT, "scripts/pg-cluster"), "destroy", self.dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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


def run(driver_class, build, n, nofile):
    work = tempfile.mkdtemp(prefix="qvn-bench-")
    sink = daemon = None
    db = None
    try:
        db = driver_class(work, n)
        port = free_port()
        sink_cmd = ["smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else []) + ["127.0.0.1:%d" % port, "1024"]
        sink = subprocess.Popen(sink_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for src in ("qvnmdmailheader.txt", "qvnmdmailfooter.txt", "qvnmdmailinvalidfooter.txt"):
            shutil.copy(os.path.join(ROOT, "scripts/demo-files", src), work)
        ini = db.ini() + ["[Management]", "IdleDelay=%d" % IDLE_DELAY, "IdleBetweenMailDelay=0", "Debug=0",
                          "[Mail]", "MailSender=noreply@qvn.example", "SMTPHost=127.0.0.1", "SMTPPort=%d" % port]
        with open(os.path.join(work, "QVNMD.ini"), "wb") as f:
            f.write(("\r\n".join(ini) + "\r\n").encode("cp1251"))
        daemon = subprocess.Popen([os.path.join(ROOT, build, "qvnmd"), "--base-dir", work],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=lambda: nofile and
                                  resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)))
        peak_threads = 0
        peak_kb = 0
        done_at = None
        limit = time.time() + IDLE_DELAY + 600
        next_count = 0.0
        samples = []  # (time, results recorded)
        while time.time() < limit and daemon.poll() is None:
            st = proc_status(daemon.pid)
            peak_threads = max(peak_threads, int(st.get("Threads", "0")))
            peak_kb = max(peak_kb, int(st.get("VmHWM", "0 kB").split()[0]))
            now = time.time()
            if now >= next_count:
                count = db.results()
                samples.append((time.time(), count))
                if count >= n:
                    done_at = time.time()
                    break
                next_count = now + 0.05
            time.sleep(0.005)
        st = proc_status(daemon.pid)
        peak_kb = max(peak_kb, int(st.get("VmHWM", "0 kB").split()[0]))
        sessions = db.connections()  # the pool keeps every session it opened, idle or not
        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait(timeout=120)
        daemon = None
        with open(os.path.join(work, "QVNMD.jrn"), "rb") as f:
            journal = f.read().decode("cp1251").splitlines()
        polls = [journal_time(l) for l in journal if "> found new login: " in l]
        first_poll = polls[0] if polls else None
        error_lines = [l[25:] for l in journal if "Error" in l or "not available" in l]
        errors = len(error_lines)
        kinds = {}
        for l in error_lines:
            text = l.split(" ", 1)[1] if l.split(" ", 1)[0].isdigit() else l  # without the thread id
            kinds[text[:160]] = kinds.get(text[:160], 0) + 1
        for text, count in sorted(kinds.items(), key=lambda kv: -kv[1])[:3]:
            print("%-10s  journal: %5d x %s" % (db.name, count, text))
        if done_at is None or first_poll is None:
            print("%-10s  did not finish: %d of %d results recorded, exit status %s, %d error lines"
                  % (db.name, db.results(), n, status, errors))
            return
        seconds = done_at - first_poll
        total = db.results()  # more than n: letters sent twice
        print("%-10s  %5d letters in %6.2f s = %7.1f letters/s   peak threads %4d   peak memory %6.1f MiB"
              "   results %d, database sessions %d, exit %d, error lines %d"
              % (db.name, n, seconds, n / seconds, peak_threads, peak_kb / 1024.0, total, sessions, status, errors))
        if len(polls) > 1:
            # Results lost on the first pass were mailed again by a later poll: show the first pass alone.
            first = max(c for t, c in samples if t < polls[1])
            at = next(t for t, c in samples if c == first)
            print("%-10s  first pass: %d results in %.2f s = %.1f letters/s; %d more after %d later poll(s)"
                  % (db.name, first, at - first_poll, first / (at - first_poll), total - first, len(polls) - 1))
    finally:
        if daemon is not None:
            daemon.kill()
            daemon.wait()
        if sink is not None:
            sink.terminate()
            sink.wait()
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
    args = parser.parse_args()
    if not shutil.which("smtp-sink"):
        sys.exit("smtp-sink not found (Debian package postfix)")
    drivers = {"sqlite": Sqlite, "postgresql": Postgres}
    nofile = args.nofile or resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    print("qvnmd %s/qvnmd, %d pending logins, one address each, IdleBetweenMailDelay=0, smtp-sink, open-file "
          "limit %d" % (args.build, args.logins, nofile))
    for name in args.drivers.split(","):
        run(drivers[name], args.build, args.logins, args.nofile)


if __name__ == "__main__":
    main()
