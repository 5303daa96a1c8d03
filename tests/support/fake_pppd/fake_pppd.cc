// Stands in for /usr/sbin/pppd in the client tests (bind-mounted over it inside the test's own mount
// namespace). It checks that it got the pseudo-terminal as its line, appends its arguments as one
// line to $CV_FAKE_PPPD_ARGS when that is set, and exits with $CV_FAKE_PPPD_STATUS (default 0).
//
// With $CV_FAKE_PPPD_PLAN it plays a whole link instead. The plan file holds one line per run of
// the stand-in (the n-th run takes line n; the last line serves every later run), each a list of
// steps done in order:
//
//   linkup=ADDRESS   announce link-up as the interface-up hook does: write ADDRESS to
//                    /etc/ppp/sslvpn.clientip and send SIGUSR1 to the pid in /etc/ppp/corvantis.pid
//   ipup=LOCAL[,REMOTE]  bring a link up as pppd does: a tun interface ppp0 (or $CV_FAKE_PPPD_IFNAME)
//                    with LOCAL and the peer REMOTE (default 10.255.0.1), up, then /etc/ppp/ip-up
//                    started with pppd's six arguments (interface, tty, speed, local, remote, and the
//                    ipparam of /etc/ppp/peers/sslvpn) and pppd's environment, without waiting for
//                    it. When the stand-in ends it waits for ip-up, takes the interface down, runs
//                    /etc/ppp/ip-down the same way and waits for it, as pppd does at link-down.
//   waitipup         wait for the ip-up script of the ipup step to end (noting "ip-up exit N")
//   exchange=S:N:R:M send the N bytes payloadBytes(S) over the line in chunks of varying size while
//                    reading and checking the M bytes payloadBytes(R) from it
//   capture          from now on append every byte read from the line to PLAN.capture.RUN
//   ignoreterm       SIGTERM no longer ends the stand-in (only SIGKILL does)
//   terminate=MS     from now on a SIGTERM ends the link as pppd does: "TERMREQ" goes over the line and
//                    the stand-in waits up to MS for "TERMACK" to come back before it exits
//   frame=S:N        write the N bytes payloadBytes(S) with a single write (one frame in sync mode)
//   send=S:N         write the N bytes payloadBytes(S) in writes of up to 1500 bytes without reading
//                    the line meanwhile, as a pppd busy sending
//   sleep=MS         pause
//   wait             keep reading the line until a signal arrives
//   exit=STATUS      exit now
//
// SIGTERM, SIGINT and SIGHUP end it with status 5 at any step, as they end pppd; a line that hangs up
// ends it with 16. Without an exit step it exits with $CV_FAKE_PPPD_STATUS (default 0). What it saw is
// appended to PLAN.result.RUN, one fact per line: "args ok" or "bad args", "ldisc N", "linkup sent"
// or "linkup failed", "ipup started" or "ipup failed", "ip-up exit N", "ip-down exit N", "exchange ok",
// "exchange mismatch at N", "exchange short N of M", "terminate acked" or "terminate unanswered",
// "frame sent" or "frame failed", "send ok" or "send short N of M", "end STATUS".
// pppd's own checks are imitated: the arguments must be "pppd [+ipv6] call sslvpn mtu N mru N [sync]"
// and /etc/ppp/peers/sslvpn must exist, else it exits with 2 (an options error).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "payload.h"

namespace {

volatile sig_atomic_t gStopSignal = 0;

void onStop(int signal) { gStopSignal = signal; }

std::string gPlanPath;
int gRun = 0;

std::string runFile(const char* kind) { return gPlanPath + "." + kind + "." + std::to_string(gRun); }

void note(const std::string& fact) {
  if (FILE* f = fopen(runFile("result").c_str(), "a")) {
    fprintf(f, "%s\n", fact.c_str());
    fclose(f);
  }
}

// The link brought up by an ipup step.
struct Link {
  int tunFd = -1;
  std::string ifname;
  std::vector<std::string> hookArgs;  // pppd's six script arguments
  pid_t ipUp = -1;
};
Link gLink;

// pppd's script environment: it clears its own and sets these.
std::vector<std::string> scriptEnvironment() {
  const Link& l = gLink;
  return {"PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin",
          "IFNAME=" + l.ifname,
          "DEVICE=" + l.hookArgs[1],
          "SPEED=" + l.hookArgs[2],
          "IPLOCAL=" + l.hookArgs[3],
          "IPREMOTE=" + l.hookArgs[4],
          "IPPARAM=" + l.hookArgs[5],
          "PPPLOGNAME=root",
          "ORIG_UID=" + std::to_string(getuid()),
          "PPPD_PID=" + std::to_string(getpid()),
          "CALL_FILE=sslvpn"};
}

// Starts a hook script as pppd does: standard streams on /dev/null, no other descriptor (in
// particular not the line), pppd's arguments and environment.
pid_t startScript(const char* path) {
  std::vector<std::string> args = {path};
  args.insert(args.end(), gLink.hookArgs.begin(), gLink.hookArgs.end());
  const std::vector<std::string> env = scriptEnvironment();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  closefrom(3);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  execve(path, argv.data(), envp.data());
  _exit(127);
}

// Waits up to a minute for a script; its exit status, or -1 when it did not end normally.
int waitScript(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The link-down half of pppd's work: after ip-up has run, the interface goes down, ip-down runs,
// and the interface goes with the process.
void linkDown() {
  if (gLink.tunFd < 0) return;
  if (gLink.ipUp > 0) note("ip-up exit " + std::to_string(waitScript(gLink.ipUp)));
  (void)!system(("/sbin/ip link set " + gLink.ifname + " down").c_str());
  note("ip-down exit " + std::to_string(waitScript(startScript("/etc/ppp/ip-down"))));
  close(gLink.tunFd);
  gLink.tunFd = -1;
}

[[noreturn]] void finish(int status) {
  linkDown();
  note("end " + std::to_string(status));
  _exit(status);
}

int gTerminateMs = 0;

// pppd's terminate handshake: a request over the line, then the wait for the peer's acknowledgement.
void terminateLink() {
  (void)!write(STDOUT_FILENO, "TERMREQ", 7);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gTerminateMs);
  while (got.find("TERMACK") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  note(got.find("TERMACK") != std::string::npos ? "terminate acked" : "terminate unanswered");
}

void exitIfStopped() {
  if (!gStopSignal) return;
  if (gStopSignal == SIGTERM && gTerminateMs > 0) terminateLink();
  finish(5);
}

// The run number: every run appends one byte to PLAN.runs and takes the resulting size.
int claimRun() {
  int fd = open((gPlanPath + ".runs").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  (void)!write(fd, "x", 1);
  struct stat st;
  fstat(fd, &st);
  close(fd);
  return static_cast<int>(st.st_size);
}

std::string planLine(int run) {
  std::ifstream in(gPlanPath);
  std::string line, last;
  for (int i = 1; std::getline(in, line); ++i) {
    last = line;
    if (i == run) return line;
  }
  return last;
}

bool argumentsLookLikePppd(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  size_t i = 0;
  if (i < a.size() && a[i] == "+ipv6") ++i;
  if (a.size() < i + 6 || a[i] != "call" || a[i + 1] != "sslvpn" || a[i + 2] != "mtu" || a[i + 4] != "mru" ||
      a[i + 3] != a[i + 5] || a[i + 3].empty())
    return false;
  i += 6;
  if (i < a.size() && a[i] == "sync") ++i;
  return i == a.size();
}

void linkUp(const std::string& address) {
  FILE* f = fopen("/etc/ppp/sslvpn.clientip", "w");
  if (f) {
    fprintf(f, "%s\n", address.c_str());
    fclose(f);
  }
  long pid = 0;
  if (FILE* p = fopen("/etc/ppp/corvantis.pid", "r")) {
    if (fscanf(p, "%ld", &pid) != 1) pid = 0;
    fclose(p);
  }
  note(f && pid > 0 && kill(static_cast<pid_t>(pid), SIGUSR1) == 0 ? "linkup sent" : "linkup failed");
}

// The ipparam of pppd's options file, as pppd would pass it to its scripts.
std::string ipparamOption() {
  std::ifstream in("/etc/ppp/peers/sslvpn");
  std::string word, value;
  while (in >> word)
    if (word == "ipparam" && in >> word) value = word;
  return value;
}

void ipUp(const std::string& value) {
  const size_t comma = value.find(',');
  const std::string local = value.substr(0, comma);
  const std::string remote = comma == std::string::npos ? "10.255.0.1" : value.substr(comma + 1);
  const char* ifname = getenv("CV_FAKE_PPPD_IFNAME");
  gLink.ifname = ifname && *ifname ? ifname : "ppp0";

  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, gLink.ifname.c_str(), IFNAMSIZ - 1);
  const std::string setUp = "/sbin/ip addr add " + local + " peer " + remote + " dev " + gLink.ifname +
                            " && /sbin/ip link set " + gLink.ifname + " up";
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0 || system(setUp.c_str()) != 0) {
    if (fd >= 0) close(fd);
    note("ipup failed");
    return;
  }
  gLink.tunFd = fd;
  const char* tty = ttyname(STDIN_FILENO);
  gLink.hookArgs = {gLink.ifname, tty ? tty : "", "38400", local, remote, ipparamOption()};
  gLink.ipUp = startScript("/etc/ppp/ip-up");
  note("ipup started");
}

struct Line {
  int captureFd = -1;

  // Reads what is there; false when the line hung up.
  bool readSome(std::string* into) {
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      if (captureFd >= 0) (void)!write(captureFd, buf, static_cast<size_t>(n));
      if (into) into->append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    exitIfStopped();  // a stop request that came with the hang-up is what ended the link
    return false;
  }
};

void exchange(Line& line, const std::string& step) {
  unsigned long long sendSeed = 0, recvSeed = 0;
  size_t sendLength = 0, recvLength = 0;
  if (sscanf(step.c_str(), "%llu:%zu:%llu:%zu", &sendSeed, &sendLength, &recvSeed, &recvLength) != 4) {
    note("bad exchange step " + step);
    finish(2);
  }
  const std::string toSend = cvtest::payloadBytes(sendSeed, sendLength);
  const std::string expected = cvtest::payloadBytes(recvSeed, recvLength);
  cvtest::PayloadRng chunks(sendSeed ^ 0x5A5A5A5AULL);
  std::string got;
  size_t sent = 0;
  const time_t deadline = time(nullptr) + 60;
  while ((sent < toSend.size() || got.size() < expected.size()) && time(nullptr) < deadline) {
    exitIfStopped();
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                     {STDOUT_FILENO, static_cast<short>(sent < toSend.size() ? POLLOUT : 0), 0}};
    if (poll(fds, 2, 200) < 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !line.readSome(&got)) finish(16);
    if (fds[1].revents & POLLOUT) {
      // pppd hands over up to one frame at a time; vary the sizes so reads on the other side merge
      // and split them.
      size_t chunk = std::min(chunks.between(1, 1500), toSend.size() - sent);
      ssize_t n = write(STDOUT_FILENO, toSend.data() + sent, chunk);
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  if (got.size() < expected.size()) {
    note("exchange short " + std::to_string(got.size()) + " of " + std::to_string(expected.size()));
    return;
  }
  size_t at = 0;
  while (at < expected.size() && got[at] == expected[at]) ++at;
  note(at == expected.size() && got.size() == expected.size() ? "exchange ok"
                                                              : "exchange mismatch at " + std::to_string(at));
}

void sendWithoutReading(const std::string& bytes) {
  size_t sent = 0;
  const time_t deadline = time(nullptr) + 60;
  while (sent < bytes.size() && time(nullptr) < deadline) {
    exitIfStopped();
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 200) <= 0) continue;
    const ssize_t n = write(STDOUT_FILENO, bytes.data() + sent, std::min<size_t>(1500, bytes.size() - sent));
    if (n > 0) sent += static_cast<size_t>(n);
  }
  note(sent == bytes.size() ? "send ok" : "send short " + std::to_string(sent) + " of " + std::to_string(bytes.size()));
}

void waitForSignal(Line& line) {
  for (;;) {
    exitIfStopped();
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 200) > 0 && !line.readSome(nullptr)) finish(16);
  }
}

int runPlan(int argc, char** argv) {
  gRun = claimRun();
  if (!argumentsLookLikePppd(argc, argv)) {
    note("bad args");
    finish(2);
  }
  note("args ok");
  struct stat st;
  if (stat("/etc/ppp/peers/sslvpn", &st) != 0) {
    note("no options file");
    finish(2);
  }
  // pppd puts its line into raw mode; in sync mode it would also want N_HDLC (absent on some kernels).
  struct termios tio;
  if (tcgetattr(STDIN_FILENO, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(STDIN_FILENO, TCSANOW, &tio);
  }
  int discipline = -1;
  ioctl(STDIN_FILENO, TIOCGETD, &discipline);
  note("ldisc " + std::to_string(discipline));
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  Line line;
  std::istringstream steps(planLine(gRun));
  std::string step;
  while (steps >> step) {
    exitIfStopped();
    const size_t eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (name == "linkup") {
      linkUp(value);
    } else if (name == "ipup") {
      ipUp(value);
    } else if (name == "waitipup") {
      if (gLink.ipUp > 0) note("ip-up exit " + std::to_string(waitScript(gLink.ipUp)));
      gLink.ipUp = -1;
    } else if (name == "exchange") {
      exchange(line, value);
    } else if (name == "capture") {
      line.captureFd = open(runFile("capture").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } else if (name == "ignoreterm") {
      signal(SIGTERM, SIG_IGN);
    } else if (name == "terminate") {
      gTerminateMs = atoi(value.c_str());
    } else if (name == "frame") {
      unsigned long long seed = 0;
      size_t length = 0;
      if (sscanf(value.c_str(), "%llu:%zu", &seed, &length) != 2) finish(2);
      const std::string bytes = cvtest::payloadBytes(seed, length);
      note(write(STDOUT_FILENO, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? "frame sent"
                                                                                                 : "frame failed");
    } else if (name == "send") {
      unsigned long long seed = 0;
      size_t length = 0;
      if (sscanf(value.c_str(), "%llu:%zu", &seed, &length) != 2) finish(2);
      sendWithoutReading(cvtest::payloadBytes(seed, length));
    } else if (name == "sleep") {
      usleep(static_cast<useconds_t>(atoi(value.c_str())) * 1000);
    } else if (name == "wait") {
      waitForSignal(line);
    } else if (name == "exit") {
      finish(atoi(value.c_str()));
    } else {
      note("unknown step " + step);
      finish(2);
    }
  }
  const char* status = getenv("CV_FAKE_PPPD_STATUS");
  finish(status ? atoi(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return 99;
  if (const char* path = getenv("CV_FAKE_PPPD_ARGS")) {
    if (FILE* f = fopen(path, "a")) {
      for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? " " : "", argv[i]);
      fputc('\n', f);
      fclose(f);
    }
  }
  if (const char* plan = getenv("CV_FAKE_PPPD_PLAN")) {
    gPlanPath = plan;
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    return runPlan(argc, argv);
  }
  const char* status = getenv("CV_FAKE_PPPD_STATUS");
  return status ? atoi(status) : 0;
}
