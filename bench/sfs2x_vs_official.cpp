// Our 2X codec beside the official web client's (npm sfs2x-api under node) on
// the same 1,771-byte game reply, in one run: rounds alternate between the two
// (official, ours, official, ours ...) so that both meet the same machine, and
// the medians and their ratios are printed, decode first.
//
//   build/release/bench/bench_sfs2x_vs_official [rounds=5] [milliseconds per loop=1000]
// Needs node and `npm ci` in tests/platform/sfs2x/peer (./kt deps does it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/sfs2x/data_object.h"
#include "sfs2x_game_reply.h"

using namespace kt::sfs2x;
using Clock = std::chrono::steady_clock;

namespace {

// Warms up with 1000 unmeasured calls, then reads the clock once per 200 calls so that its cost
// hardly shows. The last batch may run past ms, so the count is divided by the time that really
// passed. ms must be positive.
template <typename F>
double PerSecond(F work, int ms) {
  for (int i = 0; i < 1000; ++i) work();
  long n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::milliseconds(ms);
  auto now = start;
  while (now < end) {
    for (int i = 0; i < 200; ++i) work();
    n += 200;
    now = Clock::now();
  }
  return n / std::chrono::duration<double>(now - start).count();
}

// Zero means not reported: RunOfficial fails while either rate is still 0.
struct Official {
  double decode = 0, encode = 0;
  long bytes = 0;
};

// The script reports on its standard output, one "name value" line per figure; lines with other
// prefixes are ignored. For "decode 81234.5" the number is read from the seventh character on,
// just past the prefix.
bool RunOfficial(const std::string& script, const std::string& file, int ms, Official& out) {
  std::string command = "node '" + script + "' '" + file + "' " + std::to_string(ms);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string text(line);
    if (text.rfind("decode ", 0) == 0) out.decode = std::atof(text.c_str() + 7);
    if (text.rfind("encode ", 0) == 0) out.encode = std::atof(text.c_str() + 7);
    if (text.rfind("bytes ", 0) == 0) out.bytes = std::atol(text.c_str() + 6);
  }
  // pclose comes first so that the child is waited for even when a figure is missing.
  return ::pclose(p) == 0 && out.decode > 0 && out.encode > 0;
}

// Sorts its own copy and needs at least one value. Five rounds give index 2, the middle; four also
// give index 2, the upper of the two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int ms = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string script = std::string(KT_SOURCE_DIR) + "/bench/sfs2x_official.js";

  auto reply = GameReply();
  const std::vector<std::uint8_t> bytes = Encode(*reply);
  // A writable array, because mkstemp replaces the Xs in place and the resulting name is then
  // passed to the script.
  char file[] = "/tmp/kt_sfs2x_reply_XXXXXX";
  int fd = ::mkstemp(file);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror("writing the object");
    return 1;
  }
  ::close(fd);

  std::printf("2X codec, game reply of %zu bytes (%zu top-level fields); %d rounds of %d ms per loop\n", bytes.size(),
              reply->Size(), rounds, ms);
  // Official decode and encode, then ours. Each round adds one value to all four, so the same
  // index means the same round.
  std::vector<double> od, oe, ud, ue;
  std::vector<std::uint8_t> out;
  for (int r = 0; r < rounds; ++r) {
    Official o;
    if (!RunOfficial(script, file, ms, o)) {
      std::fprintf(stderr, "the official codec did not run: is node installed and `npm ci` done in "
                           "tests/platform/sfs2x/peer?\n");
      ::unlink(file);
      return 1;
    }
    // A size difference only warns, and the round still counts.
    if (o.bytes != static_cast<long>(bytes.size()))
      std::fprintf(stderr, "warning: the official encoding is %ld bytes, ours %zu\n", o.bytes, bytes.size());
    od.push_back(o.decode);
    oe.push_back(o.encode);
    // The empty asm takes the result's address and claims to touch memory, so the compiler cannot
    // drop the decode as unused.
    ud.push_back(PerSecond([&] { auto obj = DecodeObject(bytes); asm volatile("" : : "r"(obj.get()) : "memory"); }, ms));
    ue.push_back(PerSecond([&] {
      // clear keeps the capacity, so after the first calls the encoder writes into memory already
      // allocated.
      out.clear();
      Encode(*reply, out);
      asm volatile("" : : "r"(out.data()) : "memory");
    }, ms));
    std::printf("  round %d: decode official %9.0f/s  ours %10.0f/s | encode official %9.0f/s  ours %10.0f/s\n", r + 1,
                o.decode, ud.back(), o.encode, ue.back());
  }
  ::unlink(file);
  double d_official = Median(od), d_ours = Median(ud), e_official = Median(oe), e_ours = Median(ue);
  // Each round's own ratio too: on a shared machine the rounds tell how far the headline moves.
  auto range = [&](const std::vector<double>& ours, const std::vector<double>& official) {
    std::vector<double> r;
    // Pairs the rates of one round: 900 against 300 gives 3. Sorting then puts the lowest and
    // highest ratio at the ends.
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / official[i]);
    std::sort(r.begin(), r.end());
    return std::pair{r.front(), r.back()};
  };
  auto [d_low, d_high] = range(ud, od);
  auto [e_low, e_high] = range(ue, oe);
  std::printf("\nDECODE  ours %.0f objects/s  official %.0f objects/s  = %.0fx  (rounds %.0fx-%.0fx)\n", d_ours,
              d_official, d_ours / d_official, d_low, d_high);
  std::printf("ENCODE  ours %.0f objects/s  official %.0f objects/s  = %.0fx  (rounds %.0fx-%.0fx)\n", e_ours,
              e_official, e_ours / e_official, e_low, e_high);
  return 0;
}
