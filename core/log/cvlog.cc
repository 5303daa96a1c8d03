#include "core/log/cvlog.h"

#include "core/base/fd_io.h"
#include "core/base/front_end.h"
#include "core/base/shell.h"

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

// Set once by cvlogInit and fixed for the life of the process.
std::string gLogPath;
std::string gRollPath;

constexpr int kMaxLinkHops = 40;

long envId(const char* name) {
  const char* v = getenv(name);
  return v ? strtol(v, nullptr, 10) : -1;
}

// Follows a chain of symbolic links from `path` to the first path that is not a link.
std::string resolveLinkChain(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[1024] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    std::string next(target, static_cast<size_t>(n));
    if (next[0] != '/') {
      auto slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = std::move(next);
  }
  return path;
}

// The shared link names the log of the client that started the link. It is used only when the file
// it finally names belongs to the link's owner, or does not exist yet and the link is our own: a run
// with more rights (the hook run is root) must not create or write files at a path another user chose.
bool sharedLinkUsable(const std::string& finalPath, const struct stat& linkStat) {
  struct stat st;
  if (lstat(finalPath.c_str(), &st) != 0) return linkStat.st_uid == geteuid();
  return !S_ISLNK(st.st_mode) && st.st_uid == linkStat.st_uid;
}

std::string readSharedLink() {
  struct stat linkStat;
  if (lstat(kCvlogSharedLink, &linkStat) != 0 || !S_ISLNK(linkStat.st_mode)) return {};
  char target[1024] = {};
  if (readlink(kCvlogSharedLink, target, sizeof target - 1) <= 0) return {};
  std::string path = resolveLinkChain(target);
  return sharedLinkUsable(path, linkStat) ? path : std::string();
}

int openLogForAppend(const char* path) {
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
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

const char* cvlogPath() { return gLogPath.c_str(); }
const char* cvlogRollPath() { return gRollPath.c_str(); }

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
  long uid = envId("SUDO_UID");
  long gid = envId("SUDO_GID");
  if (uid == 0 && gid == 0) return;
  if (!gLogPath.empty()) {
    int fd = openLogForAppend(gLogPath.c_str());
    if (fd >= 0) close(fd);
  }
  // -1 leaves that part of the ownership as it is, so without sudo nothing changes.
  if (!gLogPath.empty() && chown(gLogPath.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
  }
  if (!gRollPath.empty() && chown(gRollPath.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
  }
}

void cvlogRotate() {
  if (gLogPath.empty()) return;
  rename(gLogPath.c_str(), gRollPath.c_str());
  cvlogFixOwnership();
}

void cvlogCleanup() {
  cvlogSetAllPriorities(CVLOG_INFO);
  std::string ours = gLogPath;
  gLogPath.clear();
  gRollPath.clear();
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

  gLogPath = readSharedLink();
  if (gLogPath.empty()) {
    const char* home = getenv("HOME");
    gLogPath = std::string(home ? home : "/tmp") + "/.corvantis.log";
    if (symlink(gLogPath.c_str(), kCvlogSharedLink) == 0) atexit(cvlogCleanup);
  }
  gRollPath = gLogPath + ".0";
  cvlogFixOwnership();

  if (cvlogGetPriority(CVLOG_GENERAL) <= CVLOG_DEBUG) {
    frontEnd().showMessage("cvlog initialized (cvlogFile = " + gLogPath + "; cvlogRoll = " + gRollPath + ")\n");
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "cvlog initialized (cvlogFile = %s; cvlogRoll = %s)", gLogPath.c_str(),
          gRollPath.c_str());
  }
}

__attribute__((format(printf, 3, 0))) static int vwriteEntry(int priority, int category, const char* format,
                                                             va_list ap) {
  if (gLogPath.empty()) return 0;
  struct stat st;
  if (stat(gLogPath.c_str(), &st) == 0 && st.st_size > kCvlogRotateSize) cvlogRotate();

  int fd = openLogForAppend(gLogPath.c_str());
  if (fd < 0) return 0;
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
  entry += vformat(format, ap);
  if (entry.back() != '\n') entry += '\n';
  (void)writeFully(fd, entry.data(), entry.size());
  close(fd);
  return 1;
}

int cvlogWrite_private(int priority, int category, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vwriteEntry(priority, category, format, ap);
  va_end(ap);
  return r;
}

void cvlogUser(int priority, int category, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  text += '\n';
  frontEnd().showMessage(text);
  text.pop_back();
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
