#include "core/log/cvlog.h"

int main() {
  cvlogInit();
  return 1;
}
