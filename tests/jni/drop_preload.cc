// Preloaded after the AddressSanitizer runtime into the JVM of the Java tests (run_java_test.sh): it
// takes LD_PRELOAD out of the environment as the process starts, so that the programs the library
// runs (the report's commands, pppd, the hook runs) start without the runtime, as they would on a
// user's host; some of them (ps) hang with it.
#include <cstdlib>

__attribute__((constructor)) static void dropPreload() { unsetenv("LD_PRELOAD"); }
