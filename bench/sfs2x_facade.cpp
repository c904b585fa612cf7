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
#include "platform/sfs1x/client.h"
#include "platform/sfs2x/client.h"
#include "testing/sfs1x/loopback_server.h"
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

// Login is a chain of callbacks: the connection event sends the login and the login event sets
// ready. The listeners are added before Connect so that neither event is missed.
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
        // The listeners run from here, so ready can only change if the wait condition itself
        // processes events.
        client.ProcessEvents();
        return ready;
      },
      5000ms);
  auto params = Move();
  for (auto _ : state) {
    // Waits for the whole batch to come back, so an iteration starts with no echo outstanding:
    // with 300 received and a batch of 100, it runs until 400.
    const int64_t want = received + batch;
    for (int i = 0; i < batch; ++i) client.SendExtensionRequest("move", params);
    while (received < want) {
      kt::NetLoop::Poll();
      client.ProcessEvents();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
// Time spent waiting on the sockets must count, hence real time. A batch of 1 shows the round
// trip, a batch of 100 the throughput.
BENCHMARK(BM_ClientEchoes)->Arg(1)->Arg(100)->UseRealTime();

void BM_FacadeCallbacks(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  kt::Engine::Reset();
  LoopbackServer server;
  server.Start();
  // The port is read from the server, so the server must be started before the scene is described.
  nlohmann::json doc = {{"objects",
                         {{{"name", "connector"},
                           {"components",
                            {{{"type", "SmartFox.SmartfoxConnector"},
                              {"fields", {{"_connectionType", "SFS2X"}, {"port", server.Port()}}}}}}}}}};
  auto* connector = kt::SceneData::Instantiate(doc)[0]->GetComponent<SmartFox::SmartfoxConnector>();
  int64_t received = 0;
  connector->On2XExtensionResponse.Add([&](const std::string&, const SmartFox::Room2XPtr&, const DataObjectPtr&,
                                           std::int64_t) { ++received; });
  // Gives up after 5 seconds without saying so, which is why the login is checked again below. The
  // short sleep leaves the network time between frames.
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
    // SkipWithError only marks the run as failed; the return is what keeps the measured loop from
    // being entered.
    return;
  }
  // Built once and sent again each time, so the timing leaves out making the request.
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
  // For example, 300 frames over 100 iterations gives 3 frames per batch.
  state.counters["frames_per_batch"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  // Clears the engine while received is still alive, since the connector's callback holds a
  // reference to it.
  kt::Engine::Reset();
}
BENCHMARK(BM_FacadeCallbacks)->Arg(1)->Arg(100)->UseRealTime();

// The same through the 1.x client and its loopback server (json extension
// requests, echoed by the server's default extension).
void BM_Client1xEchoes(benchmark::State& state) {
  namespace s1 = kt::sfs1x;
  const int batch = static_cast<int>(state.range(0));
  s1::LoopbackServer server;
  s1::Client client;
  bool connected = false, ready = false;
  int64_t received = 0;
  auto c = s1::Hooks::OnConnection.Add([&](s1::Client&, bool ok, const std::string&) { connected = ok; });
  auto l = s1::Hooks::OnLogin.Add([&](s1::Client&, bool ok, const std::string&, const std::string&) { ready = ok; });
  auto x = s1::Hooks::OnExtensionResponse.Add([&](s1::Client&, const s1::ExtensionData&, const std::string&) { ++received; });
  client.Connect("127.0.0.1", server.Port());
  kt::NetLoop::PumpUntil([&] { return connected; }, 5000ms);
  client.Login("BasicExample", "bench", "pw");
  kt::NetLoop::PumpUntil([&] { return ready; }, 5000ms);
  client.JoinRoom(1);
  kt::NetLoop::PumpUntil([&] { return client.ActiveRoomId() == 1; }, 5000ms);
  const nlohmann::json params = {{"seat", 3}, {"bet", 2500}, {"action", "raise"}, {"cards", {11, 42}}};
  for (auto _ : state) {
    const int64_t want = received + batch;
    for (int i = 0; i < batch; ++i) client.SendXtMessage("bench", "move", params, "json");
    while (received < want) kt::NetLoop::Poll();
  }
  s1::Hooks::OnConnection.Remove(c);
  s1::Hooks::OnLogin.Remove(l);
  s1::Hooks::OnExtensionResponse.Remove(x);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Client1xEchoes)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
