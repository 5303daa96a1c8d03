// The whole of the corvantis program behind main(): helper-word dispatch, the client start and the
// connection loop.
#pragma once

int corvantisMain(int argc, char** argv);
