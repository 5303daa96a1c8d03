// The one diagnostic log shared by every process of the system.
//
// Each process keeps a threshold per category; an entry is written only when its priority reaches
// the threshold of its category. Every log call goes through CVLOG, which makes the level check
// before anything is formatted, so a suppressed message costs one array read and its arguments are
// never evaluated.
#pragma once

#include <atomic>

enum CvlogPriority : int {
  CVLOG_TRACE = 0,
  CVLOG_DEBUG = 1,
  CVLOG_INFO = 2,
  CVLOG_NOTICE = 3,
  CVLOG_WARN = 4,
  CVLOG_ERROR = 5,
  CVLOG_FATAL = 6,
};

enum CvlogCategory : int {
  CVLOG_GENERAL = 0,
  CVLOG_CONNECT = 1,
  CVLOG_AUTH = 2,
  CVLOG_TRAFFIC = 3,
  CVLOG_ROUTING = 4,
  CVLOG_DNS = 5,
  CVLOG_HTTPS = 6,
  CVLOG_JNI = 7,
  CVLOG_GUI = 8,
  CVLOG_CONFIG = 9,
  CVLOG_EPC = 10,
};

inline constexpr int kCvlogPriorityCount = 7;
inline constexpr int kCvlogCategoryCount = 11;

extern const char* const cvlogPriorityNames[kCvlogPriorityCount];
extern const char* const cvlogPriorityStrings[kCvlogPriorityCount];
extern const char* const cvlogCategoryNames[kCvlogCategoryCount];
extern const char* const cvlogCategoryTitles[kCvlogCategoryCount];
extern const char* const cvlogCategoryStrings[kCvlogCategoryCount];

// Fixed paths of the facility.
inline constexpr const char* kCvlogSharedLink = "/tmp/corvantis.log";
inline constexpr long kCvlogRotateSize = 10485760;  // entries are appended until the file is larger

namespace cvlog_internal {
// Thresholds are read by the logging thread and may be changed by the GUI's threads.
extern std::atomic<int> gThresholds[kCvlogCategoryCount];
}  // namespace cvlog_internal

inline int cvlogGetPriority(int category) {
  if (category < 0 || category >= kCvlogCategoryCount) category = CVLOG_GENERAL;
  return cvlog_internal::gThresholds[category].load(std::memory_order_relaxed);
}

void cvlogInit();
void cvlogCleanup();
int cvlogWrite_private(int priority, int category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void cvlogSetPriority(int category, int priority);
void cvlogSetPriorityStr(const char* categoryString, const char* priorityString);
int cvlogCategoryWithName(const char* name);
int cvlogPriorityWithName(const char* name);
void cvlogRotate();
void cvlogSetAllPriorities(int priority);
void cvlogFixOwnership();

// The current log and roll paths (empty before cvlogInit).
const char* cvlogPath();
const char* cvlogRollPath();

// Reports errno: prints "what: text (number)" on standard output and logs it at error.
void cvperror(const char* what);

// A message meant for the user: handed with its line end to the front end (which the terminal
// prints on standard output and flushes) whatever the threshold, then logged at its priority and
// category.
void cvlogUser(int priority, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));

unsigned get_pid_from_file(const char* path);
int get_int_from_file(const char* path);
unsigned sslvpn_get_corvantis_pid();

#define CVLOG(prio, cat, ...)                                                  \
  do {                                                                         \
    if (cvlogGetPriority(cat) <= (prio)) cvlogWrite_private((prio), (cat), __VA_ARGS__); \
  } while (0)
