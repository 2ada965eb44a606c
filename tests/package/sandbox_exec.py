#!/usr/bin/python3
"""Runs a command under the sandbox of a systemd unit where systemd cannot run it (systemd is not
process 1 here): the unit's user and group, no capabilities and no new privileges, its umask, a
read-only file system but for its ReadWritePaths=, a private /tmp and /dev, hidden homes, and a
seccomp filter made of its SystemCallFilter=, RestrictAddressFamilies= and
MemoryDenyWriteExecute=. Run as root:

    sandbox_exec.py ROOT UNIT [COMMAND...]   (ROOT: the tree that is / inside, usually /;
                                              no COMMAND: the unit's ExecStart=)

Prints "sandbox: pid N" on standard error (the pid the command will have) before it runs COMMAND.
Not applied: PrivateUsers, ProtectProc/ProcSubset, ProtectKernel*, ProtectClock, RestrictNamespaces
and the other filters systemd adds beyond the system-call list."""
import errno
import os
import shlex
import socket
import subprocess
import sys


def unit_settings(path):
    settings = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if "=" in line and not line.startswith(("#", ";", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def syscall_group(name):
    """The system calls of a group (@name) as systemd-analyze lists them, nested groups expanded."""
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True, capture_output=True, text=True)
    calls = set()
    for line in out.stdout.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= syscall_group(word) if word.startswith("@") else {word}
    return calls


def seccomp_exec(unit, command):
    import seccomp  # python3-seccomp

    settings = unit_settings(unit)
    allowed = set()
    for value in settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        for word in value.lstrip("~").split():
            calls = syscall_group(word) if word.startswith("@") else {word}
            allowed = allowed - calls if deny else allowed | calls
    flt = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno.EPERM))
    special = {"socket", "mmap", "mprotect", "pkey_mprotect"}
    for call in sorted(allowed - special):
        try:
            flt.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # a name this architecture does not have
    families = {"AF_UNIX": socket.AF_UNIX, "AF_INET": socket.AF_INET, "AF_INET6": socket.AF_INET6}
    if "socket" in allowed:
        for name in " ".join(settings.get("RestrictAddressFamilies", [])).split() or families:
            flt.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, families[name]))
    wx = 0x2 | 0x4  # PROT_WRITE | PROT_EXEC
    mdwe = settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes"
    if "mmap" in allowed:
        for prot in ([0, 0x2, 0x4] if mdwe else [0, 0x2, 0x4, wx]):
            flt.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, prot))
    for call in ("mprotect", "pkey_mprotect"):
        if call in allowed:
            if mdwe:
                flt.add_rule(seccomp.ALLOW, call, seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0))
            else:
                flt.add_rule(seccomp.ALLOW, call)
    umask = settings.get("UMask", ["0022"])[-1]
    os.umask(int(umask, 8))
    sys.stderr.write("sandbox: pid %d\n" % os.getpid())
    sys.stderr.flush()
    flt.load()
    os.execv(command[0], command)


def main():
    if sys.argv[1] == "--seccomp-exec":
        seccomp_exec(sys.argv[2], sys.argv[3:])
        return
    root, unit, command = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3:]
    settings = unit_settings(unit)
    command = command or shlex.split(settings["ExecStart"][-1])
    bwrap = ["bwrap", "--ro-bind", root, "/", "--proc", "/proc", "--unshare-ipc", "--unshare-uts",
             "--unshare-cgroup-try", "--die-with-parent"]
    if settings.get("PrivateDevices", ["no"])[-1] == "yes":
        bwrap += ["--dev", "/dev"]
    else:
        bwrap += ["--dev-bind", "/dev", "/dev"]
    if settings.get("PrivateTmp", ["no"])[-1] == "yes":
        bwrap += ["--tmpfs", "/tmp", "--tmpfs", "/var/tmp"]
    if settings.get("ProtectHome", ["no"])[-1] == "yes":
        bwrap += ["--tmpfs", "/home", "--tmpfs", "/root", "--tmpfs", "/run/user"]
    for value in settings.get("ReadWritePaths", []):
        for word in shlex.split(value):
            optional = word.startswith("-")
            path = word.lstrip("-")
            if optional and not os.path.isdir(root + path):
                continue
            bwrap += ["--bind", root + path, path]
    user = settings.get("User", ["root"])[-1]
    group = settings.get("Group", [user])[-1]
    setpriv = ["setpriv", "--reuid", user, "--regid", group, "--init-groups", "--inh-caps=-all",
               "--bounding-set=-all", "--no-new-privs"]
    # The unit is read again inside: a unit of the tree by its path there.
    if root != "/" and unit.startswith(root + "/"):
        inside = unit[len(root):]
    else:
        inside = unit
        bwrap += ["--ro-bind", unit, unit]
    # So is this script, as text: its file may lie where the sandbox hides it (a private /tmp).
    with open(os.path.abspath(__file__), encoding="utf-8") as f:
        source = f.read()
    inner = ["/usr/bin/python3", "-c", source, "--seccomp-exec", inside] + command
    os.execvp("bwrap", bwrap + ["--"] + setpriv + ["--"] + inner)


main()
