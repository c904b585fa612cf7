// Frame time of a busy casino table: nine seats, each updating its chip stack and
// flying chips to the pot every frame, with their labels counting, over an engine
// that also drives a thousand other live tweens and a pool of five hundred chips.
// Measures one Engine::Step of 1/60 s (components, routines and tweens).
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKT_BUILD_BENCH=ON -DKT_BUILD_TESTS=OFF
//   cmake --build build/bench --target bench_casino_table -j4
//   build/bench/bench/bench_casino_table
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "casino/st_chip.h"
#include "casino/st_chip_stack.h"
#include "casino/st_chip_stack_extension.h"
#include "casino/st_chip_stack_label.h"
#include "platform/engine/engine.h"
#include "platform/engine/game_object.h"
#include "platform/engine/resources.h"
#include "platform/engine/ui.h"
#include "platform/pool/object_pool.h"
#include "platform/tween/tween.h"

namespace {

using namespace Frameworks::Casino;

constexpr int kSeats = 9;
constexpr int kBackgroundTweens = 1000;
constexpr int kPooledChips = 500;

class Label : public STChipStackLabel {
 public:
  void Configure(STChipStack* s, kt::Text* t) {
    stack = s;
    label = t;
  }
};

struct Table {
  kt::ObjectPool* pool = nullptr;
  std::vector<STChipStack*> stacks;
  std::vector<kt::Transform*> seats;
  kt::Transform* pot = nullptr;
  std::vector<float> values = std::vector<float>(kBackgroundTweens);

  Table() {
    kt::Engine::Reset();
    kt::Resources::ClearForTests();
    pool = kt::ObjectPool::Create("chips");
    auto* package = kt::GameObject::Create("package")->AddComponent<STChipPackage>();
    for (int i = 0; i < 4; ++i) package->m_chips.push_back(kt::Sprite::Named("chip" + std::to_string(i)));
    kt::GameObject* tmpl = kt::Resources::CreateTemplate("chip");
    tmpl->AddComponent<kt::Image>();
    auto* chip = tmpl->AddComponent<STChip>();
    chip->m_package = package;

    // A warm pool: the table reuses these before it copies the template.
    std::vector<kt::GameObject*> warm;
    for (int i = 0; i < kPooledChips; ++i) warm.push_back(pool->Spawn(tmpl, nullptr));
    for (auto* go : warm) pool->Despawn(go, true);

    pot = kt::GameObject::Create("pot")->transform();
    for (int s = 0; s < kSeats; ++s) {
      auto* seat = kt::GameObject::Create("seat" + std::to_string(s));
      seat->transform()->SetPosition({-400.0f + 100.0f * s, -200, 0});
      seats.push_back(seat->transform());
      seat->SetActive(false);
      auto* stack = seat->AddComponent<STChipStack>();
      stack->_content = kt::GameObject::Create("content", seat->transform())->transform();
      stack->_chipTemplate = chip;
      stack->_poolName = "chips";
      stack->_offset = {0, 4};
      stack->_units = {1000, 100, 10, 1};
      auto* labelObject = kt::GameObject::Create("label", seat->transform());
      auto* text = labelObject->AddComponent<kt::Text>();
      labelObject->AddComponent<Label>()->Configure(stack, text);
      seat->SetActive(true);
      stacks.push_back(stack);
    }
    for (int i = 0; i < kBackgroundTweens; ++i)
      kt::Tweens::FromTo(0.0f, 1.0f, 3.0, [this, i](float v) { values[static_cast<size_t>(i)] = v; })
          .SetLoops(-1, kt::LoopType::Yoyo);
  }
  ~Table() { kt::Engine::Reset(); }

  void Frame(long frame) {
    for (int s = 0; s < kSeats; ++s) {
      auto* stack = stacks[static_cast<size_t>(s)];
      stack->ChangeAmount(static_cast<double>((frame * 37 + s * 101) % 5000));
      STChipStackExtension::MoveChipsAndDespawn(stack, seats[static_cast<size_t>(s)], pot, 0, 2);
    }
    kt::Engine::Step(1.0 / 60.0);
  }
};

void BM_CasinoTableFrame(benchmark::State& state) {
  Table table;
  long frame = 0;
  for (int i = 0; i < 120; ++i) table.Frame(frame++);  // reach the steady state: flights in the air
  for (auto _ : state) table.Frame(frame++);
  state.counters["top_level_tweens"] = kt::Tweens::ActiveCount();
  state.counters["pool_spawned"] = table.pool->SpawnedCount();
  state.counters["pool_held"] = table.pool->DespawnedCount();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CasinoTableFrame)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The tweening engine alone: a thousand live tweens stepped once per frame.
void BM_ThousandTweensFrame(benchmark::State& state) {
  kt::Engine::Reset();
  std::vector<float> values(kBackgroundTweens);
  for (int i = 0; i < kBackgroundTweens; ++i)
    kt::Tweens::FromTo(0.0f, 1.0f, 3.0, [&values, i](float v) { values[static_cast<size_t>(i)] = v; })
        .SetLoops(-1, kt::LoopType::Yoyo);
  for (auto _ : state) kt::Engine::Step(1.0 / 60.0);
  benchmark::DoNotOptimize(values.data());
  kt::Engine::Reset();
}
BENCHMARK(BM_ThousandTweensFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
