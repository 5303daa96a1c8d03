#include "core/log/cvlog.h"

#include "core/base/fd_io.h"
#include "core/base/front_end.h"
#include "core/base/invoking_user.h"
#include "core/base/printable.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/base/user_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <strings.h>

const char* const cvlogPriorityNames[kCvlogPriorityCount] = {"trace", "debug", "info",  "notice",
                                                             "warn",  "error", "fatal"};
const char* const cvlogPriorityStrings[kCvlogPriorityCount] = {
    "CVLOG_TRACE", "CVLOG_DEBUG", "CVLOG_INFO", "CVLOG_NOTICE", "CVLOG_WARN", "CVLOG_ERROR", "CVLOG_FATAL"};
const char* const cvlogCategoryNames[kCvlogCategoryCount] = {
    "general", "connect", "auth", "traffic", "routing", "dns", "https", "jni", "gui", "config", "epc"};
const char* const cvlogCategoryTitles[kCvlogCategoryCount] = {
    "General", "Connection", "Authentication", "Traffic", "Routing", "DNS",
    "HTTPS",   "JNI",        "GUI",            "Configuration",      "Endpoint Control"};
const char* const cvlogCategoryStrings[kCvlogCategoryCount] = {
    "CVLOG_GENERAL", "CVLOG_CONNECT", "CVLOG_AUTH", "CVLOG_TRAFFIC", "CVLOG_ROUTING", "CVLOG_DNS",
    "CVLOG_HTTPS",   "CVLOG_JNI",     "CVLOG_GUI",  "CVLOG_CONFIG",  "CVLOG_EPC"};

namespace cvlog_internal {
std::atomic<int> gThresholds[kCvlogCategoryCount];
}  // namespace cvlog_internal

namespace {

// Set once by cvlogInit and fixed for the life of the process. The log is reached through the
// descriptor of its directory, never by path: a directory of the user the client acts for can hold
// whatever links that user planted, and a run as root must not write, create or chown through them.
struct LogPlace {
  std::string path;      // shown to the user and in the debug announcement
  std::string rollPath;
  UniqueFd dir;
  std::string name;      // of the log file in `dir`
  std::string rollName;
  FileOwner owner;       // the log file must belong to this user
  bool mayCreate = false;  // only in a directory of that same user
};
LogPlace gLog;

constexpr int kMaxLinkHops = 40;
constexpr const char* kHomeLogName = ".corvantis.log";
constexpr mode_t kLogMode = 0600;

// A link in the world-writable /tmp tells something only when root or the user we act for made it.
bool trustedLink(const struct stat& st, uid_t actingUid) {
  return S_ISLNK(st.st_mode) && (st.st_uid == 0 || st.st_uid == actingUid);
}

// Follows the shared link, and links it leads to, to the first path that is not a link; empty when
// one of the links on the way was made by somebody else. `rootLink` tells whether the shared link
// itself is root's.
std::string readSharedLink(uid_t actingUid, bool& rootLink) {
  std::string path = kCvlogSharedLink;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return hop == 0 ? std::string() : path;
    if (!S_ISLNK(st.st_mode)) return hop == 0 ? std::string() : path;
    if (!trustedLink(st, actingUid)) return {};
    if (hop == 0) rootLink = st.st_uid == 0;
    char target[1024] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string next(target, static_cast<size_t>(n));
    if (next[0] != '/') {
      auto slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = std::move(next);
  }
  return path;
}

// The log another process of this system started, named by the shared link. It is used when its
// directory belongs to the user we act for; a root process (the pppd hook runs, which have no useful
// HOME) also uses the log of the user that a root client made the link for, but never creates a file
// there.
bool placeFromSharedLink(LogPlace& place, const InvokingUser& acting) {
  bool rootLink = false;
  const std::string path = readSharedLink(acting.uid, rootLink);
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos || slash + 1 == path.size()) return false;
  const std::string dirPath = slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd dir(open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir || fstat(dir.get(), &st) != 0) return false;
  if (st.st_uid == acting.uid) {
    place.owner = {acting.uid, acting.gid};
    place.mayCreate = true;
  } else if (acting.uid == 0 && rootLink) {
    place.owner = {st.st_uid, st.st_gid};
    place.mayCreate = false;
  } else {
    return false;
  }
  place.name = path.substr(slash + 1);
  // A log that would be created is fine; one that exists must be the owner's.
  UniqueFd file = openOwnedFile(dir.get(), place.name.c_str(), O_WRONLY | O_APPEND, place.owner);
  if (!file && (errno != ENOENT || !place.mayCreate)) return false;
  place.path = path;
  place.dir = std::move(dir);
  return true;
}

// The user's own log in the home directory; without HOME, /tmp (which only root owns among the
// users that may start the client).
bool placeInHome(LogPlace& place, const InvokingUser& acting) {
  std::optional<UserDir> dir = openHomeDir();
  if (!dir && !getenv("HOME")) dir = openOwnedDirAt("/tmp", {acting.uid, acting.gid});
  if (!dir) return false;
  place.path = dir->path + "/" + kHomeLogName;
  place.name = kHomeLogName;
  place.dir = std::move(dir->fd);
  place.owner = dir->owner;
  place.mayCreate = true;
  return true;
}

// Messages carry texts from the appliance. They are stored as data: a control character other than
// line feed and tab is written as \xHH (the UTF-8 forms of the C1 controls as two such escapes), so
// that showing the log on a terminal cannot drive that terminal.
std::string logSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
    if (((c >= 0x20 || c == '\n' || c == '\t') && c != 0x7f) && !c1) {
      out += text[i];
      continue;
    }
    char escape[16];
    if (c1)
      snprintf(escape, sizeof escape, "\\x%02X\\x%02X", c, static_cast<unsigned char>(text[++i]));
    else
      snprintf(escape, sizeof escape, "\\x%02X", c);
    out += escape;
  }
  return out;
}

UniqueFd openLog(bool create) {
  if (!gLog.dir) return {};
  const int flags = O_WRONLY | O_APPEND | (create && gLog.mayCreate ? O_CREAT : 0);
  return openOwnedFile(gLog.dir.get(), gLog.name.c_str(), flags, gLog.owner, kLogMode);
}

__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

void traceShellCommand(const char* function, int line, const char* command) {
  CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d:cmd = %s", function, line, command);
}

}  // namespace

const char* cvlogPath() { return gLog.path.c_str(); }
const char* cvlogRollPath() { return gLog.rollPath.c_str(); }

void cvlogSetPriority(int category, int priority) {
  if (category < 0 || category >= kCvlogCategoryCount) return;
  if (priority < 0 || priority >= kCvlogPriorityCount) return;
  int old = cvlog_internal::gThresholds[category].exchange(priority, std::memory_order_relaxed);
  if (old != priority) {
    CVLOG(priority, category, "Changed %s log priority to %s", cvlogCategoryNames[category],
          cvlogPriorityNames[priority]);
  }
}

void cvlogSetAllPriorities(int priority) {
  if (priority > CVLOG_FATAL) return;
  for (int c = 0; c < kCvlogCategoryCount; ++c) cvlogSetPriority(c, priority);
}

void cvlogSetPriorityStr(const char* categoryString, const char* priorityString) {
  if (!categoryString || !priorityString) return;
  int category = -1, priority = -1;
  for (int c = 0; c < kCvlogCategoryCount; ++c)
    if (strcmp(categoryString, cvlogCategoryStrings[c]) == 0) category = c;
  for (int p = 0; p < kCvlogPriorityCount; ++p)
    if (strcmp(priorityString, cvlogPriorityStrings[p]) == 0) priority = p;
  if (category >= 0 && priority >= 0) cvlogSetPriority(category, priority);
}

static int indexOfName(const char* const* table, int count, const char* name) {
  if (!name) return -1;
  for (int i = 0; i < count; ++i)
    if (strcmp(name, table[i]) == 0) return i;
  return -1;
}

int cvlogCategoryWithName(const char* name) {
  return indexOfName(cvlogCategoryNames, kCvlogCategoryCount, name);
}

int cvlogPriorityWithName(const char* name) {
  return indexOfName(cvlogPriorityNames, kCvlogPriorityCount, name);
}

void cvlogFixOwnership() {
  const char* uid = getenv("SUDO_UID");
  const char* gid = getenv("SUDO_GID");
  if (uid && gid && strcmp(uid, "0") == 0 && strcmp(gid, "0") == 0) return;
  // Creating the file here gives it to the user we act for (openOwnedFile): a log made by root
  // through sudo stays readable by that user, and only by that user.
  UniqueFd fd = openLog(true);
  struct stat st;
  if (fd && fstat(fd.get(), &st) == 0 && (st.st_mode & 077) && st.st_uid == gLog.owner.uid)
    (void)fchmod(fd.get(), kLogMode);
}

void cvlogRotate() {
  if (!gLog.dir) return;
  // Renaming inside the directory's descriptor moves the file itself; a link planted under the roll
  // name is replaced, not followed.
  (void)renameat(gLog.dir.get(), gLog.name.c_str(), gLog.dir.get(), gLog.rollName.c_str());
  cvlogFixOwnership();
}

void cvlogCleanup() {
  cvlogSetAllPriorities(CVLOG_INFO);
  std::string ours = gLog.path;
  gLog = LogPlace();
  // Remove the link only while it still names our log; another client may have taken it over.
  char target[1024] = {};
  if (readlink(kCvlogSharedLink, target, sizeof target - 1) > 0 && ours == target) unlink(kCvlogSharedLink);
}

void cvlogInit() {
  // The shell helper sits below the log; it reports its commands through this sink.
  setShellTraceSink(traceShellCommand);
  cvlogSetAllPriorities(CVLOG_INFO);
  if (const char* env = getenv("CVLOGPRIORITY")) {
    for (int p = 0; p < kCvlogPriorityCount; ++p) {
      if (strcasecmp(env, cvlogPriorityNames[p]) == 0) {
        cvlogSetAllPriorities(p);
        break;
      }
    }
  }

  gLog = LogPlace();
  // Nobody to act for (an unusable SUDO_UID): no file is the right one, so nothing is written.
  if (const std::optional<InvokingUser> acting = actingUser()) {
    LogPlace place;
    if (placeFromSharedLink(place, *acting)) {
      gLog = std::move(place);
    } else if (placeInHome(place, *acting)) {
      gLog = std::move(place);
      if (symlink(gLog.path.c_str(), kCvlogSharedLink) == 0) atexit(cvlogCleanup);
    }
  }
  if (!gLog.path.empty()) {
    gLog.rollPath = gLog.path + ".0";
    gLog.rollName = gLog.name + ".0";
  }
  cvlogFixOwnership();

  if (cvlogGetPriority(CVLOG_GENERAL) <= CVLOG_DEBUG) {
    frontEnd().showMessage("cvlog initialized (cvlogFile = " + gLog.path + "; cvlogRoll = " + gLog.rollPath + ")\n");
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "cvlog initialized (cvlogFile = %s; cvlogRoll = %s)", gLog.path.c_str(),
          gLog.rollPath.c_str());
  }
}

__attribute__((format(printf, 3, 0))) static int vwriteEntry(int priority, int category, const char* format,
                                                             va_list ap) {
  if (!gLog.dir) return 0;
  struct stat st;
  if (fstatat(gLog.dir.get(), gLog.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == gLog.owner.uid && st.st_size > kCvlogRotateSize)
    cvlogRotate();

  UniqueFd log = openLog(true);
  if (!log) return 0;
  const int fd = log.get();
  if (priority > CVLOG_FATAL) priority = CVLOG_FATAL;
  if (priority < 0) priority = CVLOG_TRACE;
  if (category >= kCvlogCategoryCount || category < 0) category = CVLOG_GENERAL;

  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }

  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  struct timeval tv;
  gettimeofday(&tv, nullptr);

  char prefix[96];
  int plen = snprintf(prefix, sizeof prefix, "%02d/%02d/%04d %02d:%02d:%02d.%03lu [%-7.7s %-6.6s %6u] ",
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<unsigned long>(tv.tv_usec / 1000), cvlogCategoryNames[category],
                      cvlogPriorityNames[priority], static_cast<unsigned>(getpid()));
  // One write per entry, so that a reader never sees half an entry even without the lock.
  std::string entry(prefix, static_cast<size_t>(plen));
  entry += logSafe(vformat(format, ap));
  if (entry.back() != '\n') entry += '\n';
  (void)writeFully(fd, entry.data(), entry.size());
  return 1;
}

int cvlogWrite_private(int priority, int category, const char* format, ...) {
  // Callers log between a failed call and their look at errno.
  const int savedErrno = errno;
  va_list ap;
  va_start(ap, format);
  int r = vwriteEntry(priority, category, format, ap);
  va_end(ap);
  errno = savedErrno;
  return r;
}

void cvlogUser(int priority, int category, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  // What the user is shown goes through the printable rule: a message may quote the appliance.
  frontEnd().showMessage(printableLines(text) + "\n");
  CVLOG(priority, category, "%s", text.c_str());
}

void cvperror(const char* what) {
  int err = errno;
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s: %s (%d)", what, strerror(err), err);
  errno = err;
}

unsigned get_pid_from_file(const char* path) {
  FILE* f = path ? fopen(path, "re") : nullptr;
  if (!f) return 0;
  unsigned pid = 0;
  if (fscanf(f, "%u", &pid) != 1) pid = 0;
  fclose(f);
  return pid;
}

int get_int_from_file(const char* path) {
  FILE* f = path ? fopen(path, "re") : nullptr;
  if (!f) return 0;
  int value = 0;
  if (fscanf(f, "%d", &value) != 1) value = 0;
  fclose(f);
  return value;
}

unsigned sslvpn_get_corvantis_pid() { return get_pid_from_file("/etc/ppp/corvantis.pid"); }
