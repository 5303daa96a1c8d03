/*
 * Decides for each attempt whether pppd or the built-in engine carries PPP, and checks that the
 * built-in engine can run. choosePppBackend logs the decision, calling kernelHasPpp only for Auto,
 * and stores the result in an atomic that currentPppBackend reads from any thread. A second atomic
 * records whether the built-in link's relay is running. The name table serves the conversions in
 * both directions.
 */
#include "core/client/ppp_backend.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"

PppChoice gPppChoice = PppChoice::Auto;

namespace {

// Reads Pppd until choosePppBackend first stores a decision.
std::atomic<PppBackend> gCurrentBackend{PppBackend::Pppd};
std::atomic<bool> gBuiltinLinkRunning{false};

struct ChoiceName {
  PppChoice choice;
  const char* name;
};
constexpr ChoiceName kChoiceNames[] = {
    {PppChoice::Auto, "auto"},
    {PppChoice::Pppd, "pppd"},
    {PppChoice::Builtin, "builtin"},
};

// Reads the effective capability set through capget; if that call fails, an effective uid of 0
// counts as having the right.
bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  // Each 32-bit word of the capability data holds 32 capability bits, so the capability number
  // selects a word and a bit within it.
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace

std::optional<PppChoice> pppChoiceFromString(std::string_view name) {
  for (const ChoiceName& c : kChoiceNames)
    if (name == c.name) return c.choice;
  return std::nullopt;
}

const char* pppChoiceName(PppChoice choice) {
  for (const ChoiceName& c : kChoiceNames)
    if (choice == c.choice) return c.name;
  // Values missing from the table are named "auto".
  return "auto";
}

bool kernelHasPpp(const char* device, int* error) {
  // O_NOCTTY keeps the device from becoming this process's controlling terminal should it be one.
  const UniqueFd fd(open(device, O_RDWR | O_CLOEXEC | O_NOCTTY));
  const int err = fd ? 0 : errno;
  if (error) *error = err;
  // EACCES or EPERM show that the device exists; any other failure, such as ENOENT, means no PPP.
  return fd || err == EACCES || err == EPERM;
}

PppBackend choosePppBackend(PppChoice choice, const char* device) {
  // An explicit choice is used as given; Auto starts at Pppd and moves to Builtin only when the
  // device check fails.
  PppBackend backend = choice == PppChoice::Builtin ? PppBackend::Builtin : PppBackend::Pppd;
  switch (choice) {
    case PppChoice::Pppd:
      cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Using pppd for PPP");
      break;
    case PppChoice::Builtin:
      cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Using the built-in PPP engine");
      break;
    case PppChoice::Auto: {
      int err = 0;
      if (kernelHasPpp(device, &err)) {
        cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Using pppd for PPP (the kernel has PPP)");
      } else {
        backend = PppBackend::Builtin;
        cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Using the built-in PPP engine: the kernel has no PPP (%s: %s)", device,
                  strerror(err));
      }
      break;
    }
  }
  gCurrentBackend.store(backend);
  return backend;
}

PppBackend currentPppBackend() { return gCurrentBackend.load(); }

void setBuiltinLinkRunning(bool running) { gBuiltinLinkRunning.store(running); }

bool builtinLinkRunning() { return gBuiltinLinkRunning.load(); }

bool checkBuiltinPppPermissions(const char* tunDevice) {
  // The tun device is checked first, so a missing device is reported even to a process that has
  // the network right.
  const UniqueFd fd(open(tunDevice, O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "FATAL: The built-in PPP engine cannot open '%s': %s", tunDevice,
              strerror(err));
    return false;
  }
  if (!hasNetAdmin()) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL,
              "FATAL: The built-in PPP engine configures a network interface and routes: run corvantis as root");
    return false;
  }
  return true;
}
