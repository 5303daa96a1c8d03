// Which PPP implementation carries a connection: the host's pppd on a pseudo-terminal, or the
// built-in engine with a tun device, for hosts whose kernel has no PPP (containers, WSL, minimal
// kernels) and for a data path without the pseudo-terminal.
#pragma once

#include <optional>
#include <string_view>

enum class PppChoice : int {
  Auto,     // pppd when the kernel has PPP, else the built-in engine
  Pppd,
  Builtin,
};

enum class PppBackend : int { Pppd, Builtin };

// Configuration: written by the front end (--ppp) before an attempt; the driver reads it.
extern PppChoice gPppChoice;

// "auto", "pppd" and "builtin".
[[nodiscard]] std::optional<PppChoice> pppChoiceFromString(std::string_view name);
[[nodiscard]] const char* pppChoiceName(PppChoice choice);

// Whether the kernel has PPP, as auto decides it: `device` opens, or it exists and only its
// permissions keep this process out (setuid pppd opens it all the same). `error` gets the errno
// value of a failed open.
[[nodiscard]] bool kernelHasPpp(const char* device, int* error = nullptr);

// Decides for one attempt and tells the user which implementation it uses (for auto, why).
// Link state: the decision is kept for the attempt (currentPppBackend) by the driver's thread.
PppBackend choosePppBackend(PppChoice choice, const char* device = "/dev/ppp");
[[nodiscard]] PppBackend currentPppBackend();

// Link state: true while the built-in engine's relay runs (written by it, read by disconnect and
// initiateReconnect from any thread), so a stop request knows that there is a link to end without
// a pppd to signal.
void setBuiltinLinkRunning(bool running);
[[nodiscard]] bool builtinLinkRunning();

// The built-in engine needs the tun device and the right to configure interfaces and routes. False,
// after telling the user, when this process lacks either.
[[nodiscard]] bool checkBuiltinPppPermissions(const char* tunDevice = "/dev/net/tun");
