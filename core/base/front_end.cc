#include "core/base/front_end.h"

#include <cstdio>

namespace {

FrontEnd gBaseFrontEnd;
// Set by the deliverable's start-up (setFrontEnd) before any connection; read by the core.
FrontEnd* gFrontEnd = &gBaseFrontEnd;

void writeAndFlush(FILE* stream, std::string_view text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), stream);
  fflush(stream);
}

}  // namespace

void FrontEnd::showMessage(std::string_view text) { writeAndFlush(stdout, text); }
void FrontEnd::showError(std::string_view text) { writeAndFlush(stderr, text); }

FrontEnd& frontEnd() { return *gFrontEnd; }
void setFrontEnd(FrontEnd* fe) { gFrontEnd = fe ? fe : &gBaseFrontEnd; }
