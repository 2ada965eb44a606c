#include "service/unit_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "base/settings.h"
#include "db/database.h"
#include "service/daemon.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitName = "qvnmd.service";
constexpr const char* kAliasName = "QVNMDService.service";

std::string UnitPath() { return UnitDir() + "/" + kUnitName; }

// One word of a unit line: quoted when needed; "%" is systemd's own and is doubled, and so is "$"
// in ExecStart=, where it would name a variable.
std::string UnitWord(const std::string& word, bool exec) {
  bool plain = !word.empty();
  std::string body;
  for (char c : word) {
    if (c == '%' || (exec && c == '$')) body += c;
    if (c == '"' || c == '\\') body += '\\';
    body += c;
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("/._-+:@,=", c) != nullptr;
    plain = plain && safe;
  }
  return plain ? word : "\"" + body + "\"";
}

// A folder without its trailing "/" (ReadWritePaths= reads better so).
std::string Folder(const std::string& dir) {
  std::string f = fs::path(dir).lexically_normal().string();
  while (f.size() > 1 && f.ends_with('/')) f.pop_back();
  return f;
}

bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder == "/" ? folder : folder + "/");
}

bool AnyInside(const UnitSpec& spec, std::initializer_list<const char*> folders) {
  for (const char* folder : folders) {
    if (Inside(Folder(spec.writable), folder)) return true;
    for (const std::string& dir : spec.optional)
      if (Inside(Folder(dir), folder)) return true;
  }
  return false;
}

// The folder of a file the daemon writes, when it lies outside the base folder; a relative path
// counts from "/", the working folder of a service.
void AddFolderOf(const std::string& file, const std::string& base, std::vector<std::string>& folders) {
  if (file.empty()) return;
  fs::path path = fs::path(file).is_absolute() ? fs::path(file) : fs::path("/") / file;
  std::string folder = Folder(path.parent_path().string());
  if (Inside(folder, Folder(base))) return;
  for (const std::string& known : folders)
    if (known == folder) return;
  folders.push_back(folder);
}

// The user and its primary group, or root's empty names.
void SetUser(UnitSpec& spec, const std::string& user) {
  if (!user.empty()) {
    const passwd* pw = getpwnam(user.c_str());
    if (!pw) throw Error("No such user: " + user);
    const group* gr = getgrgid(pw->pw_gid);
    spec.user = user;
    spec.group = gr ? gr->gr_name : std::to_string(pw->pw_gid);
    return;
  }
  struct stat st;
  if (stat(spec.writable.c_str(), &st) != 0) throw Error(std::strerror(errno));
  if (st.st_uid == 0) return;
  const passwd* pw = getpwuid(st.st_uid);
  spec.user = pw ? pw->pw_name : std::to_string(st.st_uid);
  gid_t gid = pw ? pw->pw_gid : st.st_gid;
  const group* gr = getgrgid(gid);
  spec.group = gr ? gr->gr_name : std::to_string(gid);
}

[[noreturn]] void Fail(int err) { throw Error(std::strerror(err)); }

}  // namespace

std::string UnitDir() {
  const char* dir = std::getenv("QVNMD_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

int StopTimeout(int stop_grace) { return stop_grace + 15; }

std::string UnitText(const UnitSpec& spec) {
  std::string exec = UnitWord(spec.program, true);
  if (!spec.base_dir.empty()) exec += " --base-dir " + UnitWord(spec.base_dir, true);
  std::string writable = UnitWord(Folder(spec.writable), false);
  // A folder that is missing must not fail the sandbox: the daemon then names it in its own error.
  for (const std::string& dir : spec.optional) writable += " " + UnitWord("-" + Folder(dir), false);
  std::string text =
      "[Unit]\nDescription=QVN Mail Daemon\nDocumentation=man:qvnmd(8)\n"
      // At boot the database and the SMTP server are reached over the network; the worker waits
      // for a database that is not up yet, but need not.
      "Wants=network-online.target\nAfter=network-online.target postgresql.service\n\n"
      "[Service]\nType=notify\nExecStart=" +
      exec + "\n";
  // A reload reopens the journal file (after logrotate renamed it); it never stops the daemon.
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  if (!spec.user.empty()) text += "User=" + spec.user + "\nGroup=" + spec.group + "\n";
  // Exit status 1 is a refused start (a configuration error): restarting would only loop.
  text += "Restart=on-failure\nRestartSec=10\nRestartPreventExitStatus=1\n";
  text += "TimeoutStopSec=" + std::to_string(StopTimeout(spec.stop_grace)) + "\n";
  // The sandbox: the daemon reads the system, writes only its folders, and talks to the database
  // and the SMTP server over TCP or a local socket (also systemd's notification socket).
  text += "UMask=0077\nProtectSystem=strict\nReadWritePaths=" + writable + "\n";
  // A folder under /home or a private /tmp would be hidden from the daemon.
  text += AnyInside(spec, {"/home", "/root", "/run/user"}) ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  if (!AnyInside(spec, {"/tmp", "/var/tmp"})) text += "PrivateTmp=yes\n";
  text +=
      "PrivateDevices=yes\nPrivateUsers=yes\nPrivateIPC=yes\nPrivateMounts=yes\n"
      "NoNewPrivileges=yes\nCapabilityBoundingSet=\nAmbientCapabilities=\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\nRestrictNamespaces=yes\nRestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\nLockPersonality=yes\nMemoryDenyWriteExecute=yes\nRemoveIPC=yes\n"
      "ProtectClock=yes\nProtectControlGroups=yes\nProtectHostname=yes\nProtectKernelLogs=yes\n"
      "ProtectKernelModules=yes\nProtectKernelTunables=yes\nProtectProc=invisible\nProcSubset=pid\n"
      "DevicePolicy=closed\nKeyringMode=private\nSystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\nSystemCallFilter=~@privileged @resources\n"
      "SystemCallErrorNumber=EPERM\n\n"
      // Enabling the unit also gives it the service's historical name.
      "[Install]\nWantedBy=multi-user.target\nAlias=QVNMDService.service\n";
  return text;
}

UnitSpec InstallSpec(const std::string& base_dir, const std::string& user) {
  UnitSpec spec;
  std::error_code ec;
  spec.program = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) Fail(ec.value());
  spec.base_dir = base_dir;
  // The settings as the service will read them (a missing file: the defaults).
  BaseDir = base_dir.empty() ? ProgramDir() : base_dir;
  SettingsPath = BaseDir + "QVNMD.ini";
  ReadSettings();
  spec.writable = BaseDir;
  AddFolderOf(gSettings.FileName, BaseDir, spec.optional);
  AddFolderOf(db::LocalDatabaseFile(gSettings.TNS), BaseDir, spec.optional);
  spec.stop_grace = gSettings.StopGrace;
  SetUser(spec, user);
  return spec;
}

void InstallUnit(const UnitSpec& spec) {
  std::string text = UnitText(spec);
  std::string path = UnitPath();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail(errno);
  ssize_t n = write(fd, text.data(), text.size());
  int err = n < 0 ? errno : EIO;
  if (close(fd) != 0 && n == static_cast<ssize_t>(text.size())) {
    err = errno;
    n = -1;
  }
  if (n != static_cast<ssize_t>(text.size())) {
    unlink(path.c_str());  // never leave a half-written unit behind
    Fail(err);
  }
}

void UninstallUnit() {
  const int err = unlink(UnitPath().c_str()) == 0 ? 0 : errno;
  // The alias link `systemctl enable` made, or the unit an earlier version installed under that
  // name: neither may be left behind pointing at nothing.
  const bool legacy = unlink((UnitDir() + "/" + kAliasName).c_str()) == 0;
  if (err != 0 && !(err == ENOENT && legacy)) Fail(err);
}

}  // namespace qvn
