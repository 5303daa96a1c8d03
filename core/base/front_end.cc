#include "core/base/front_end.h"

namespace {
FrontEnd gSilentFrontEnd;
// Set by the deliverable's start-up (setFrontEnd) before any connection; read by the core.
FrontEnd* gFrontEnd = &gSilentFrontEnd;
}  // namespace

FrontEnd& frontEnd() { return *gFrontEnd; }
void setFrontEnd(FrontEnd* fe) { gFrontEnd = fe ? fe : &gSilentFrontEnd; }
