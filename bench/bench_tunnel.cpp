// Sequential status reads through a loopback static-IP tunnel (one CONNECT and TLS handshake,
// then a pooled connection) against the same reads made directly: the per-call cost of the tunnel.

#include "base/egress.h"
#include "base/tunnel_transport.h"
#include "fakes/connect_proxy.h"
#include "fakes/fake_http_server.h"
#include "fakes/test_tls.h"

#include <benchmark/benchmark.h>

namespace {

using namespace velmora;

struct Loopback {
  fakes::FakeHttpServer broker{[](const fakes::FakeRequest&) {
                                 fakes::FakeReply r;
                                 r.body = R"({"stat":"Ok","status":"COMPLETE","avgprc":"101.25"})";
                                 return r;
                               },
                               &fakes::TestCa::shared()};
  fakes::ConnectProxy proxy{"acct", "secret"};
  base::egress::ProxyRoute route{proxy.url(), proxy.endpoint()};
};

Loopback& loopback() {
  static Loopback l;
  return l;
}

base::TunnelOptions options() {
  base::TunnelOptions o;
  o.ca_file = fakes::TestCa::shared().ca_file();
  return o;
}

void read_status(benchmark::State& state, bool tunnelled) {
  Loopback& l = loopback();
  base::TunnelTransport transport(options());
  base::egress::routed scope(tunnelled ? &l.route : nullptr);
  base::HttpRequest req;
  req.url = (tunnelled ? l.broker.origin_as("broker.test") : l.broker.origin()) + "/order/status";
  transport.send(req);  // the handshake is paid once, outside the timing
  for (auto _ : state) {
    auto r = transport.send(req);
    benchmark::DoNotOptimize(r.body.data());
  }
}

void BM_StatusReadDirect(benchmark::State& state) { read_status(state, false); }
void BM_StatusReadThroughTunnel(benchmark::State& state) { read_status(state, true); }

BENCHMARK(BM_StatusReadDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusReadThroughTunnel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
