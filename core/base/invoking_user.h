// Acting for the user who started the client through sudo (or pkexec).
//
// Run as root on a user's behalf, anything the user or the appliance supplies (scripts, agents,
// browsers, files under the user's home) must run or be written with that user's rights, never with
// root's.
// These helpers find that user and give a child process the user's identity.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // empty when the password database has no entry for uid
  std::string home;  // likewise
};

enum class SudoState {
  NotSudo,  // not root, or root on its own account: act as this process
  User,     // root through sudo or pkexec for another user
  Invalid,  // root with a SUDO_UID (or PKEXEC_UID) that cannot be used: act for nobody
};

struct SudoInvoker {
  SudoState state = SudoState::NotSudo;
  InvokingUser user;  // set for SudoState::User
};

// Reads SUDO_UID and SUDO_GID (the gid defaults to the user's primary group), or else PKEXEC_UID
// (with the user's primary group), when the effective user is root. A uid of 0 (root running sudo as
// root) is NotSudo.
[[nodiscard]] SudoInvoker sudoInvoker();

// The user the client acts for: the sudoInvoker user when root acts for another user, otherwise the
// real user of this process. Nullopt for SudoState::Invalid.
[[nodiscard]] std::optional<InvokingUser> actingUser();

// Takes the user's identity for good: supplementary groups, then gid, then uid, checked afterwards
// (regaining root must fail). False when any step fails; the caller must then not go on.
[[nodiscard]] bool becomeUser(const InvokingUser& user);

// Replaces the environment with a clean one for the user: HOME, USER, LOGNAME, PATH (kept from this
// process, or a plain default) and the variables named in `keep` that are set now.
void resetEnvironmentFor(const InvokingUser& user, std::initializer_list<const char*> keep = {});

// Forks (after flushing stdio). When `sudo` names a user, the child has taken that user's identity
// and a clean environment (keeping `keep`), or has ended at once with status 126. Fork's result.
[[nodiscard]] pid_t forkForUser(const SudoInvoker& sudo, std::initializer_list<const char*> keep = {});

// For a forked child that is about to run what the appliance or the user supplied (a script, a
// command): takes the acting user's identity when root acts for another user, a clean environment
// for that user (resetEnvironmentFor, with LANG and `keep`, also when no identity changes), marks the
// client's descriptors close-on-exec and gives back the core size limit found at start. False when
// there is nobody to act for or the identity could not be taken; the child must then end without
// running anything.
[[nodiscard]] bool enterUserChild(std::initializer_list<const char*> keep = {});

// Whether a program named by the appliance (a browser for its page) may be started for the user: not
// when the client runs as root on its own account (or for a user it cannot identify), since such a
// program would have root's rights; the caller then shows the address instead.
[[nodiscard]] bool mayStartProgramsForUser();

// enterUserChild for a program that must reach the user's desktop session (a browser): the display,
// session bus, runtime directory and language variables are kept, and the runtime directory
// is filled in when sudo dropped it and the user has one.
[[nodiscard]] bool enterUserDesktopChild();

// Marks every descriptor from 3 on close-on-exec, so the program a child runs next inherits only
// the standard streams (never the tunnel's pseudo-terminal or sockets).
void closeDescriptorsOnExec();
// Closes every descriptor from 3 on except `keep`.
void closeDescriptorsExcept(int keep);

// Runs `work` in a child process that has become `user` with a clean environment, and returns what
// `work` returned, passed back through a pipe (at most `limit` bytes). The child holds no other
// descriptor of this process than the standard streams. Nullopt when the child could
// not be started, could not take the identity, or did not end normally. The child leaves with
// _exit, so the client's exit handling never runs in it.
[[nodiscard]] std::optional<std::string> runAsUser(const InvokingUser& user, const std::function<std::string()>& work,
                                                   size_t limit = 65536);

// waitpid for one child, repeated while a signal interrupts it. The wait status, or nullopt.
[[nodiscard]] std::optional<int> waitForChild(pid_t pid);
