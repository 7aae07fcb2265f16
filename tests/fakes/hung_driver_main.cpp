// A browser driver that stops answering: it reports ready, opens a session by starting a stand-in
// browser (a long sleep, in the driver's process group like a real browser), writes that process's
// id to $VL_FAKE_BROWSER_PID_FILE, and then never answers another request.
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
  }
  if (port <= 0) return 2;
  httplib::Server server;
  server.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"value":{"ready":true,"message":"ready"}})", "application/json");
  });
  server.Post("/session", [](const httplib::Request&, httplib::Response& res) {
    pid_t browser = ::fork();
    if (browser == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (const char* file = std::getenv("VL_FAKE_BROWSER_PID_FILE")) std::ofstream(file) << browser;
    res.set_content(R"({"value":{"sessionId":"hung-1","capabilities":{}}})", "application/json");
  });
  // Everything else: the driver has hung.
  auto hang = [](const httplib::Request&, httplib::Response&) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  server.Delete(".*", hang);
  server.Get(".*", hang);
  server.Post(".*", hang);
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
