// 2X data object encode and decode throughput for a typical game reply: a table
// state of about 40 fields with nested arrays of player objects. Reports bytes
// per second (the serialized size) and objects per second.
#include <benchmark/benchmark.h>

#include "platform/sfs2x/data_object.h"
#include "platform/sfs2x/packet.h"
#include "sfs2x_game_reply.h"

using namespace kt::sfs2x;

namespace {

void BM_EncodeGameReply(benchmark::State& state) {
  auto reply = GameReply();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    Encode(*reply, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_object"] = static_cast<double>(out.size());
  state.counters["fields"] = static_cast<double>(reply->Size());
}
BENCHMARK(BM_EncodeGameReply);

void BM_DecodeGameReply(benchmark::State& state) {
  auto bytes = Encode(*GameReply());
  for (auto _ : state) {
    auto obj = DecodeObject(bytes);
    benchmark::DoNotOptimize(obj.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeGameReply);

// The whole receive path of one packet: framing, envelope and object.
void BM_ReadPacket(benchmark::State& state) {
  Envelope e;
  e.controller = 1;
  e.action = 13;
  e.params = GameReply();
  auto packet = EncodePacket(e, static_cast<int>(state.range(0)), 1 << 20);
  PacketReader reader(1 << 20);
  std::vector<Envelope> out;
  for (auto _ : state) {
    out.clear();
    reader.Feed(packet, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPacket)->Arg(1 << 20)->Arg(64);  // plain, and compressed (threshold 64)

}  // namespace

BENCHMARK_MAIN();
