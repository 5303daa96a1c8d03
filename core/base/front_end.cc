#include "core/base/front_end.h"

namespace {
FrontEnd gSilentFrontEnd;
FrontEnd* gFrontEnd = &gSilentFrontEnd;
}  // namespace

FrontEnd& frontEnd() { return *gFrontEnd; }
void setFrontEnd(FrontEnd* fe) { gFrontEnd = fe ? fe : &gSilentFrontEnd; }
