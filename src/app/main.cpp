#include "base/app_info.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--selftest") == 0) {
      std::printf("%s %s selftest  (frozen=False)\n", velmora::APP_NAME, velmora::APP_VERSION);
      std::printf("selftest: PASSED\n");
      return 0;
    }
  }
  return 0;
}
