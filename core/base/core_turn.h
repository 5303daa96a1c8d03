// Taking turns in the core.
//
// The core keeps its state in plain process-wide records (the settings record, the route tables,
// the profile store, the login's account facts), written for one thread. In libCorvantis the GUI
// calls in from several threads while a connection runs on another one, so threads take turns: the
// core's code runs only in a thread that holds the turn. The connection's thread holds it for a
// whole launch and passes it on while it waits (every wait of cancel.h, a shell command, a name
// lookup) and while it asks the user (the GUI bridge's callbacks); other threads hold it for one
// call. Waiting threads are served in the order they came, so a busy relay loop cannot starve them.
//
// A process in which no thread takes a turn (the command line, the hook runs) never notices: its
// waits then pass nothing on.
#pragma once

// Holds the turn for this scope, waiting until it is this thread's. Nests within one thread.
class CoreTurn {
 public:
  CoreTurn();
  ~CoreTurn();
  CoreTurn(const CoreTurn&) = delete;
  CoreTurn& operator=(const CoreTurn&) = delete;
};

// Passes the turn on for this scope when this thread holds it (at any depth) and takes it back at
// the end, behind the threads that came meanwhile. Does nothing in a thread without the turn.
// Whatever the core's state was before the pause may have changed after it.
class CoreTurnPause {
 public:
  CoreTurnPause();
  ~CoreTurnPause();
  CoreTurnPause(const CoreTurnPause&) = delete;
  CoreTurnPause& operator=(const CoreTurnPause&) = delete;

 private:
  int depth_;  // this thread's nesting to restore; 0 when it held no turn
};

// True when this thread holds the turn.
[[nodiscard]] bool holdsCoreTurn();

namespace core_turn_internal {
// Threads waiting for the turn now (for tests).
[[nodiscard]] int waiting();
}  // namespace core_turn_internal
