// velmora-sandbox: serves the fake platform with its demo user on loopback until interrupted, so
// the app can be signed in to on one machine (VL_API_HOST=<printed address>).

#include "fakes/fake_platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: velmora-sandbox [--port N]\n");
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  velmora::fakes::FakePlatform platform;
  try {
    platform.start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-sandbox: %s\n", e.what());
    return 1;
  }
  std::printf("Velmora sandbox platform on %s\n", platform.origin().c_str());
  std::printf("VL_API_HOST=%s\n", platform.origin().c_str());
  std::printf("Demo sign-in: %s / %s\n", velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
  std::fflush(stdout);
  while (!stop_requested) {
    struct timespec nap{0, 100'000'000};
    nanosleep(&nap, nullptr);
  }
  return 0;
}
