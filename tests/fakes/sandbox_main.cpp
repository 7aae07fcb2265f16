// velmora-sandbox: serves the fake platform with its demo user and a simulated Dhan on loopback
// until interrupted, so the app can be signed in to and the demo Dhan account connected on one
// machine (VL_API_HOST and VL_BROKER_SANDBOX as printed), with a Dhan instrument file and live feed
// of synthetic prices at the same origin, and a simulated Angel One for the demo account A111 whose
// stream, like the demo Zerodha app's ticker, sends synthetic prices at the same origin too. The
// demo Dhan and Angel One accounts' static IP is issued with a loopback CONNECT proxy as its
// gateway, so the tunnel and the egress proof run for real. With --key-file its platform sessions
// are signed with the key in that file (made when missing), so they outlive a restart. The demo
// user is offered only the accounts of the brokers simulated here. The day's order books, positions,
// funds and market path are kept in the data folder, so a restart goes on with the same day.

#include "base/paths.h"
#include "fakes/fake_platform.h"
#include "fakes/sandbox_broker.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

// The key that signs platform sessions, kept in a file (made once, readable by its owner only) so
// a restarted sandbox still accepts the session the program saved.
std::string session_key(const std::string& path) {
  if (path.empty()) return {};
  {
    std::ifstream in(path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() >= 32) return key;
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the session key");
  std::string key(reinterpret_cast<const char*>(raw), sizeof raw);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << key;
    if (!out.flush()) throw std::runtime_error("cannot write the session key " + tmp);
  }
  ::chmod(tmp.c_str(), 0600);
  std::filesystem::rename(tmp, path);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string key_file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--key-file") == 0 && i + 1 < argc) {
      key_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: velmora-sandbox [--port N] [--key-file PATH]\n");
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  velmora::fakes::FakePlatform platform;
  velmora::fakes::SandboxBroker broker;
  try {
    if (std::string key = session_key(key_file); !key.empty()) platform.set_session_key(std::move(key));
    // The day's books, positions, funds and prices outlive a restart of the sandbox.
    broker.set_state_folder(velmora::base::data_dir() / "sandbox");
    broker.start();
    platform.keep_brokers(velmora::fakes::SandboxBroker::served_broker_types());
    platform.set_static_ip_proxy("127.0.0.1", broker.proxy().port());
    platform.start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-sandbox: %s\n", e.what());
    return 1;
  }
  std::printf("Velmora sandbox platform on %s\n", platform.origin().c_str());
  std::printf("VL_API_HOST=%s\n", platform.origin().c_str());
  std::printf("VL_BROKER_SANDBOX=%s\n", broker.origin().c_str());
  std::printf("PN_CLIENT_TOKEN=%s\n", velmora::fakes::SCALPERS_CLIENT_TOKEN);
  std::printf("Demo sign-in: %s / %s\n", velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
  const auto& dhan = broker.account();
  std::printf("Demo Dhan card (%s): API KEY %s, API SECRET %s, mobile %s, PIN %s, TOTP key %s\n",
              dhan.client_id.c_str(), dhan.app_id.c_str(), dhan.app_secret.c_str(), dhan.mobile.c_str(),
              dhan.pin.c_str(), dhan.totp_key.c_str());
  std::printf("Demo Dhan access token (paste to skip the browser login): %s\n", broker.auth().access_token().c_str());
  const auto& angel = broker.angel().account();
  std::printf("Demo Angel One card (%s): M-Pin %s, API KEY %s, TOTP key %s\n", angel.client_code.c_str(),
              angel.mpin.c_str(), angel.api_key.c_str(), angel.totp_key.c_str());
  auto& kite = broker.kite();
  std::printf("Demo Zerodha card (%s): Password %s, API KEY %s, API SECRET %s, TOTP key %s\n", kite.user.c_str(),
              kite.password.c_str(), kite.api_key.c_str(), kite.secret.c_str(), kite.totp_key.c_str());
  std::fflush(stdout);
  while (!stop_requested) {
    struct timespec nap {
      0, 100'000'000
    };
    nanosleep(&nap, nullptr);
  }
  return 0;
}
