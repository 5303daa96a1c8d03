// Every benchmark program counts its heap allocations, so that "no allocation per packet" shows in
// the figures: read the count before and after the timed loop.
#pragma once

long allocationCount();
