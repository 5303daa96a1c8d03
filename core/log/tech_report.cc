#include "core/log/tech_report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fd_io.h"
#include "core/base/invoking_user.h"
#include "core/client/settings.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/base/user_files.h"
#include "core/log/cvlog.h"
#include "core/profiles/profile_store.h"

namespace {

enum class When { Always, DefaultLayout, OtherLayouts, IfconfigReadable, IfconfigMissing };

struct TsrCommand {
  When when;
  const char* text;
};

constexpr TsrCommand kTsrCommands[] = {
    {When::Always, "date"},
    {When::Always, kTsrProfileStoreCommand},
    {When::Always, "uname -a"},
    {When::Always, "cat /proc/cpuinfo"},
    {When::Always, "for i in /etc/*-release ; do echo --- $i --- ; cat $i ; done"},
    {When::Always, "id"},
    {When::Always, "ls -lart /etc/ppp"},
    {When::Always, "ls -lart /etc/ppp/peers"},
    {When::Always, "cat /etc/ppp/ip-up"},
    {When::Always, "cat /etc/ppp/ip-down"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroute"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroutecleanup"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ip-up.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ip-up.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ip-down.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ip-down.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::Always, "cat /etc/ppp/ipv6-up"},
    {When::Always, "cat /etc/ppp/ipv6-down"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroute6"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroute6cleanup"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ipv6-up.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ipv6-up.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ipv6-down.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ipv6-down.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::Always, "cat /etc/ppp/corvantis.pid"},
    {When::Always, "cat /etc/ppp/corvantisppp.pid"},
    {When::Always, "cat /etc/ppp/peers/sslvpn"},
    {When::Always, "cat /etc/ppp/peers/sslvpnparams.diag"},
    {When::Always, "cat /etc/ppp/sslvpn.clientip"},
    {When::Always, "which pppd >/dev/null 2>&1 && ls -l `which pppd`"},
    {When::Always, "/usr/sbin/pppd --version"},
    {When::Always, "ldd /usr/sbin/corvantis"},
    {When::Always, "ls -l /lib/libcrypto* /lib/libssl* /usr/lib/libcrypto* /usr/lib/libssl*"},
    {When::Always, "which java >/dev/null 2>&1 && ls -l `which java`"},
    {When::Always, "java -version"},
    {When::Always, "netstat -rna -A inet,inet6"},
    {When::IfconfigReadable, "/sbin/ifconfig"},
    {When::IfconfigMissing, "/sbin/ip -s address show"},
    {When::Always, "ps awwux"},
    {When::Always, "cat /etc/resolv.conf"},
};

constexpr const char* kMaskedPassword = "********";
constexpr const char* kProcessListCommand = "ps awwux";
// The client's own short options that take a value; in a cluster such as "-mu alice" the rest of the
// word after one of them is that value, not more options.
constexpr const char* kShortOptionsWithValue = "duxterM";
constexpr const char* kHomeLog = ".corvantis.log";
constexpr const char* kHomeRollLog = ".corvantis.log.0";

void appendToFile(const std::string& path, std::string_view text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return;
  (void)writeFully(fd.get(), text.data(), text.size());
}

// The whole content of a file of the user below the home directory, read without following links.
std::optional<std::string> readHomeFile(const UserDir& home, const char* name) {
  UniqueFd fd = openOwnedFile(home.fd.get(), name, O_RDONLY, home.owner);
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The profile store's section, read here rather than by cat so that the passwords can be masked and
// no link under the home directory is followed.
void appendProfileStore(const std::string& reportPath, const std::optional<UserDir>& home) {
  errno = ENOENT;
  std::optional<std::string> text = home ? readHomeFile(*home, ".corvantis") : std::nullopt;
  if (!text) {
    appendToFile(reportPath, std::string("cat: ") + (home ? home->path : "~") + "/.corvantis: " + strerror(errno) + "\n");
    return;
  }
  appendToFile(reportPath, profileStoreTextMasked(*text));
}

// The process list, with what other processes were given as passwords masked.
void appendProcessList(const std::string& reportPath) {
  FILE* ps = popen((std::string(kProcessListCommand) + " 2>&1").c_str(), "re");
  if (!ps) return;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, ps)) > 0) text.append(buf, n);
  (void)pclose(ps);
  appendToFile(reportPath, maskProcessList(text));
}

// The user's previous and current log, one after the other.
void copyLogs(const std::string& dir, const std::optional<UserDir>& home) {
  UniqueFd out(open((dir + "/corvantis.log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out || !home) return;
  for (const char* name : {kHomeRollLog, kHomeLog}) {
    if (std::optional<std::string> log = readHomeFile(*home, name)) (void)writeFully(out.get(), log->data(), log->size());
  }
}

std::vector<std::string> cmdlineOf(const std::string& pid) {
  std::vector<std::string> argv;
  UniqueFile f(fopen(("/proc/" + pid + "/cmdline").c_str(), "re"));
  if (!f) return argv;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) all.append(buf, n);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return argv;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  for (size_t pos = 0; pos < line.size();) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    words.emplace_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// The report's work, in the process that writes it.
int writeReport(const char* version, const char* outputPath) {
  char dirTemplate[] = "/tmp/cvdiag.tmp.XXXXXX";
  const bool haveDir = mkdtemp(dirTemplate) != nullptr;
  const std::string dir = dirTemplate;
  const std::string reportPath = dir + "/diag.txt";

  UniqueFile report(haveDir ? fopen(reportPath.c_str(), "we") : nullptr);
  if (!report) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "can't open '%s' for write tsr report!", reportPath.c_str());
    if (haveDir) rmdir(dir.c_str());
    return -1;
  }
  fprintf(report.get(), "====== Quenzor Corvantis Tech Support Report ======\n");
  fprintf(report.get(), "Version: %s\n", version ? version : "");
  const char* appliance = gSettings.sslvpnIp[0] ? gSettings.sslvpnIp : gSettings.sslvpnIp6;
  if (appliance[0]) fprintf(report.get(), "SSL VPN IP: %s\n", appliance);
  fprintf(report.get(), "Compatibility mode: %s\n", getLinuxCompatibilityModeString());
  report.reset();

  const std::optional<UserDir> home = openHomeDir();
  // Each section's heading is written here, not echoed through the shell, so that the command
  // shows literally (several hold backquotes and $i).
  const std::string redirect = shellCommand(" >> %s 2>&1", {reportPath});
  for (const std::string& command : tsrCommands(getLinuxCompatibilityMode(), access("/sbin/ifconfig", R_OK) == 0)) {
    appendToFile(reportPath, "\n=== Command: " + command + " ===\n");
    if (command == kTsrProfileStoreCommand)
      appendProfileStore(reportPath, home);
    else if (command == kProcessListCommand)
      appendProcessList(reportPath);
    else
      (void)runShell(command + redirect);
  }

  copyLogs(dir, home);
  (void)runShellCommand("cd %s && tar zcf cvdiagtmp.tgz *", {dir});
  (void)runShellCommand("mv -f -- %s/cvdiagtmp.tgz %s", {dir, outputPath});
  (void)runShellCommand("rm -rf %s", {dir});
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "A diagnostic report has been created at:\n%s", outputPath);
  return 0;
}

}  // namespace

std::vector<std::string> tsrCommands(int layout, bool ifconfigReadable) {
  std::vector<std::string> out;
  for (const auto& c : kTsrCommands) {
    bool take = false;
    switch (c.when) {
      case When::Always: take = true; break;
      case When::DefaultLayout: take = layout == 0; break;
      case When::OtherLayouts: take = layout != 0; break;
      case When::IfconfigReadable: take = ifconfigReadable; break;
      case When::IfconfigMissing: take = !ifconfigReadable; break;
    }
    if (take) out.emplace_back(c.text);
  }
  return out;
}

std::vector<std::string> maskPasswordArguments(std::vector<std::string> argv) {
  constexpr std::string_view kLongOption = "--password";
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string& word = argv[i];
    if (word.starts_with("--")) {
      // getopt_long takes any unambiguous start of the name; "--p" could still be --ppp-sync.
      const size_t eq = word.find('=');
      const std::string_view name = std::string_view(word).substr(0, eq);
      if (name.size() < 4 || !kLongOption.starts_with(name)) continue;
      if (eq != std::string::npos)
        word.replace(eq + 1, std::string::npos, kMaskedPassword);
      else if (i + 1 < argv.size())
        argv[++i] = kMaskedPassword;
      continue;
    }
    if (word.size() < 2 || word[0] != '-') continue;
    // A cluster of short options: the value of -p is the rest of the word, or the next word.
    for (size_t k = 1; k < word.size(); ++k) {
      if (word[k] == 'p') {
        if (k + 1 < word.size())
          word.replace(k + 1, std::string::npos, kMaskedPassword);
        else if (i + 1 < argv.size())
          argv[++i] = kMaskedPassword;
        break;
      }
      if (strchr(kShortOptionsWithValue, word[k])) break;
    }
  }
  return argv;
}

std::string maskProcessList(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::vector<std::string> words = wordsOf(line);
    // The command's own words from /proc keep a password with blanks in one piece; a process that
    // has gone since (or a name ps rewrote) is masked by the words ps printed.
    const std::vector<std::string> argv = words.size() > 1 ? cmdlineOf(words[1]) : std::vector<std::string>();
    const std::string command = joined(argv);
    if (!argv.empty() && line.ends_with(command)) {
      out.append(line.substr(0, line.size() - command.size()));
      out += joined(maskPasswordArguments(argv));
    } else if (maskPasswordArguments(words) != words) {
      out += joined(maskPasswordArguments(words));
    } else {
      out.append(line);
    }
    if (eol != std::string_view::npos) out += '\n';
  }
  return out;
}

int generate_tsr(const char* version, const char* outputPath) {
  if (!outputPath) return -1;
  const SudoInvoker sudo = sudoInvoker();
  if (sudo.state == SudoState::Invalid) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "No report: SUDO_UID does not name a usable user.");
    return -1;
  }
  if (sudo.state != SudoState::User) return writeReport(version, outputPath);

  // Run for a user through sudo, the report reads that user's files and is written where that user
  // asked: both with that user's rights, so that neither a link under the home directory nor the
  // output path can make root read or replace a file the user could not.
  std::optional<UserDir> home = openHomeDir();
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    cvperror("fork");
    return -1;
  }
  if (pid == 0) {
    if (!becomeUser(sudo.user)) _exit(2);
    if (home) setenv("HOME", home->path.c_str(), 1);
    const int result = writeReport(version, outputPath);
    fflush(nullptr);
    _exit(result == 0 ? 0 : 1);
  }
  const std::optional<int> status = waitForChild(pid);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "No report: could not take the identity of the user who ran sudo.");
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : -1;
}
