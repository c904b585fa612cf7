// Messages per second through the 2X loopback server: extension requests echoed
// back over real loopback sockets, received (a) by a bare client draining its
// queue and (b) by the connector facade's callbacks, drained in fixed steps of
// the manual frame loop. Needs kt_net_smartfox (and with it the engine).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>

#include "net/smartfox/smartfox_connector.h"
#include "platform/engine/engine.h"
#include "platform/engine/game_object.h"
#include "platform/engine/scene_data.h"
#include "platform/sfs2x/client.h"
#include "testing/sfs2x/loopback_server.h"
#include "platform/sockets/net_loop.h"

using namespace kt::sfs2x;
using namespace std::chrono_literals;

namespace {

DataObjectPtr Move() {
  auto o = DataObject::Create();
  o->PutInt("seat", 3).PutLong("bet", 2500).PutUtfString("action", "raise").PutIntArray("cards", {11, 42});
  return o;
}

void BM_ClientEchoes(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  LoopbackServer server;
  server.Start();
  Client client;
  bool ready = false;
  int64_t received = 0;
  client.AddEventListener(events::kConnection, [&](auto&) { client.Login("bench", "", "BasicExample"); });
  client.AddEventListener(events::kLogin, [&](auto&) { ready = true; });
  client.AddEventListener(events::kExtensionResponse, [&](auto&) { ++received; });
  client.Connect("127.0.0.1", server.Port());
  kt::NetLoop::PumpUntil(
      [&] {
        client.ProcessEvents();
        return ready;
      },
      5000ms);
  auto params = Move();
  for (auto _ : state) {
    const int64_t want = received + batch;
    for (int i = 0; i < batch; ++i) client.SendExtensionRequest("move", params);
    while (received < want) {
      kt::NetLoop::Poll();
      client.ProcessEvents();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ClientEchoes)->Arg(1)->Arg(100)->UseRealTime();

void BM_FacadeCallbacks(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  kt::Engine::Reset();
  LoopbackServer server;
  server.Start();
  nlohmann::json doc = {{"objects",
                         {{{"name", "connector"},
                           {"components",
                            {{{"type", "SmartFox.SmartfoxConnector"},
                              {"fields", {{"_connectionType", "SFS2X"}, {"port", server.Port()}}}}}}}}}};
  auto* connector = kt::SceneData::Instantiate(doc)[0]->GetComponent<SmartFox::SmartfoxConnector>();
  int64_t received = 0;
  connector->On2XExtensionResponse.Add([&](const std::string&, const SmartFox::Room2XPtr&, const DataObjectPtr&,
                                           std::int64_t) { ++received; });
  auto frames_until = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      kt::Engine::Step(0.02);
      std::this_thread::sleep_for(1ms);
    }
  };
  connector->Connect();
  frames_until([&] { return connector->IsConnected(); });
  connector->Login("bench", "");
  frames_until([&] { return connector->IsLoggedIn(); });
  if (!connector->IsLoggedIn()) {
    state.SkipWithError("could not log in to the loopback server");
    return;
  }
  auto request = SmartFox::V2X::SmartFox2XRequest::Create("move", Move());
  int64_t frames = 0;
  for (auto _ : state) {
    const int64_t want = received + batch;
    for (int i = 0; i < batch; ++i) connector->Send(request);
    while (received < want) {
      kt::Engine::Step(0.02);  // one fixed step per frame: one drain
      ++frames;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["frames_per_batch"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  kt::Engine::Reset();
}
BENCHMARK(BM_FacadeCallbacks)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
