#include <cstdio>

#include "tarn/log.h"

int main() {
  tarn_log_error("the start-up sequence is not built yet; nothing to run");
  return 1;
}
