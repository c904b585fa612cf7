// Device services at the player's frame rate, in a real window:
//
//   xvfb-run -s "-screen 0 1280x720x24" build/release/bench/bench_device_services
//
// 1. The web view: frames of a game screen at 60 per second with no web view,
//    with a hidden one (a page loaded, then hidden), and while a page loads
//    and is shown; the work of each frame (window events, the frame's step,
//    the present) is timed, the pacing sleep is not. Prints the medians, the
//    hidden web view's cost per frame and the worst frame while the page loads
//    and shows (target: none over 33 ms).
// 2. The mixer: looping music plus an effect every 250 ms through SDL_mixer
//    (SDL's disk driver writing to /dev/null, at the device's real pace) for
//    eight seconds; the audio thread's CPU is the process's minus the main
//    thread's. Side by side: sox mixing the same clips to /dev/null, its CPU
//    for the same seconds of sound. Target: at most 1 % of a core.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/engine/application.h"
#include "platform/engine/engine.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/ui.h"
#include "platform/io/files.h"
#include "platform/media/sound_manager.h"
#include "platform/render/window.h"
#include "platform/webview/web_view.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Frames {
  std::vector<double> ms;
  double Median() {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  double Worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  // "12.3 ms (frame 4)" for the slowest few.
  std::string Slowest(size_t n = 3) const {
    std::vector<size_t> at(ms.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    std::sort(at.begin(), at.end(), [&](size_t a, size_t b) { return ms[a] > ms[b]; });
    std::string out;
    char one[48];
    for (size_t i = 0; i < std::min(n, at.size()); ++i) {
      std::snprintf(one, sizeof one, "%s%.1f ms (frame %zu)", i ? ", " : "", ms[at[i]], at[i] + 1);
      out += one;
    }
    return out;
  }
};

// One frame at the player's pace: the work timed, then the rest of the 1/60 s slept.
void Frame(kt::render::Window& window, Frames& out) {
  const auto start = Clock::now();
  window.PumpEvents();
  kt::Engine::Step(1.0 / 60);
  window.Present();
  const auto work = Clock::now() - start;
  out.ms.push_back(Ms(work));
  const auto rest = std::chrono::microseconds(16667) - std::chrono::duration_cast<std::chrono::microseconds>(work);
  if (rest.count() > 0) std::this_thread::sleep_for(rest);
}

void RunFor(kt::render::Window& window, double seconds, Frames& out) {
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (Clock::now() < end) Frame(window, out);
}

int WebViewBench() {
  httplib::Server server;
  std::string page = "<html><head><title>Deposit</title></head><body><h1 id=t></h1>";
  for (int i = 0; i < 400; ++i) page += "<p>Row " + std::to_string(i) + ": lorem ipsum dolor sit amet, consectetur.</p>";
  page += "<script>let s = 0; for (let i = 0; i < 2e6; ++i) s += i; document.getElementById('t').textContent = s;</script>";
  page += "</body></html>";
  server.Get("/page", [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "text/html"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page";

  std::string why;
  auto window = kt::render::Window::Open(1280, 720, "device services bench", &why);
  if (!window) {
    std::fprintf(stderr, "bench_device_services: %s (run it under xvfb-run or on a desktop)\n", why.c_str());
    server.stop();
    serving.join();
    return 1;
  }
  kt::GameObject* canvas = kt::GameObject::CreateUI("canvas");
  canvas->AddComponent<kt::Canvas>();
  auto* r = canvas->rectTransform();
  r->anchorMin = {0, 0};
  r->anchorMax = {1, 1};
  r->sizeDelta = {0, 0};
  canvas->AddComponent<kt::Image>()->color = kt::Color(0, 0.5f, 0.2f, 1);
  for (int i = 0; i < 40; ++i) {
    auto* label = kt::GameObject::CreateUI("label" + std::to_string(i), canvas->transform());
    label->rectTransform()->anchoredPosition = {static_cast<float>((i % 8) * 140 - 500), static_cast<float>((i / 8) * 100 - 200)};
    label->rectTransform()->sizeDelta = {130, 40};
    auto* t = label->AddComponent<kt::Text>();
    t->text = "Seat " + std::to_string(i);
    t->fontSize = 20;
  }

  Frames none, hidden, loading;
  RunFor(*window, 3, none);

  auto* view = kt::WebView::Attach(kt::GameObject::CreateUI("web", canvas->transform()));
  view->showSpinnerWhileLoading = true;
  bool finished = false;
  view->OnLoadFinished.Add([&](bool, const std::string&) { finished = true; });
  view->OnLoadBegan.Add([&](const std::string&) { view->Show(false, kt::WebViewTransitionEdge::None, 0.4f); });
  kt::Engine::Step(1.0 / 60);
  const bool native = view->isNative();
  view->Load(url);
  const auto load_start = Clock::now();
  while (!finished && Clock::now() - load_start < std::chrono::seconds(20)) Frame(*window, loading);
  const double load_ms = Ms(Clock::now() - load_start);
  RunFor(*window, 3, loading);  // shown
  view->Hide(true, kt::WebViewTransitionEdge::None, 0.4f);
  RunFor(*window, 1, loading);  // the fade out
  RunFor(*window, 3, hidden);

  std::printf("web view (%s), frames at 60 per second in a 1280x720 window, work per frame:\n",
              native ? "WebKitGTK over the window" : "stand-in: no window web view");
  std::printf("  no web view             median %6.2f ms  worst %6.2f ms  (%zu frames)\n", none.Median(), none.Worst(),
              none.ms.size());
  std::printf("  page loading and shown  median %6.2f ms  worst %6.2f ms  (%zu frames; the page took %.0f ms, %s)\n",
              loading.Median(), loading.Worst(), loading.ms.size(), load_ms, finished ? "finished" : "NOT finished");
  std::printf("  hidden web view         median %6.2f ms  worst %6.2f ms  (%zu frames)\n", hidden.Median(),
              hidden.Worst(), hidden.ms.size());
  std::printf("  slowest: no web view %s; loading and shown %s\n", none.Slowest().c_str(), loading.Slowest().c_str());
  std::printf("  => worst frame while the page loads and shows: %.2f ms (target 33 ms: %s); a hidden web view "
              "adds %+.3f ms to the median frame\n",
              loading.Worst(), loading.Worst() <= 33 ? "met" : "MISSED", hidden.Median() - none.Median());
  kt::Engine::Reset();
  window.reset();
  server.stop();
  serving.join();
  return 0;
}

double SoxCpuSeconds(const fs::path& sounds, double seconds) {
  // The same mix: the music, and the deal clip at every quarter second (that
  // track made first, untimed).
  const fs::path effects = fs::temp_directory_path() / ("kt-bench-effects-" + std::to_string(::getpid()) + ".wav");
  const std::string make = "sox -q \"" + (sounds / "deal.ogg").string() + "\" \"" + effects.string() +
                           "\" pad 0 0.07 repeat " + std::to_string(static_cast<int>(seconds * 4) - 1);
  if (std::system(make.c_str()) != 0) return -1;
  const std::string mix = "sox -q -m -v 1 \"" + (sounds / "lobby_music.ogg").string() + "\" -v 1 \"" +
                          effects.string() + "\" -r 48000 -c 2 -t raw /dev/null trim 0 " + std::to_string(seconds);
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const int rc = std::system(mix.c_str());
  getrusage(RUSAGE_CHILDREN, &after);
  fs::remove(effects);
  if (rc != 0) return -1;
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) - sec(before.ru_stime);
}

int MixerBench(const fs::path& source) {
  const fs::path sounds = source / "examples/war/content/bundles/sounds";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  kt::SoundManager::AllowOutput();
  auto load = [&](const char* name) {
    auto clip = std::make_shared<kt::AudioClip>();
    clip->name = name;
    clip->data = kt::Files::ReadAllBytes(sounds / name);
    return clip;
  };
  auto music = load("lobby_music.ogg");
  std::vector<std::shared_ptr<kt::AudioClip>> effects{load("deal.ogg"), load("flip.ogg"), load("chip.ogg"),
                                                      load("win.ogg")};
  auto* sm = kt::GameObject::Create("sound")->AddComponent<kt::SoundManager>();
  sm->PlayMusic(music);
  if (!kt::SoundManager::Audible()) {
    std::fprintf(stderr, "bench_device_services: no audio device\n");
    return 1;
  }
  for (auto& e : effects) sm->PlaySound(e);  // decoded once, before the timing
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double seconds = 8;
  const double cpu0 = ProcessCpu(), main0 = ThreadCpu(), mixed0 = kt::SoundManager::MixedSeconds();
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < std::chrono::duration<double>(seconds); ++i) {
    sm->PlaySound(effects[static_cast<size_t>(i) % effects.size()]);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double audio_cpu = (ProcessCpu() - cpu0) - (ThreadCpu() - main0);
  const double mixed = kt::SoundManager::MixedSeconds() - mixed0;
  sm->StopMusic();
  kt::SoundManager::CloseOutput();
  const double sox = SoxCpuSeconds(sounds, seconds);
  std::printf("mixer: looping music and an effect every 250 ms, %.1f s (%.1f s of sound handed to the device):\n", wall,
              mixed);
  std::printf("  SDL_mixer audio thread  %.3f s of CPU = %.2f %% of a core (target 1 %%: %s)\n", audio_cpu,
              100 * audio_cpu / wall, 100 * audio_cpu / wall <= 1 ? "met" : "MISSED");
  if (sox >= 0)
    std::printf("  sox, the same mix       %.3f s of CPU for %.0f s of sound = %.2f %% of a core at real time\n", sox,
                seconds, 100 * sox / seconds);
  else
    std::printf("  sox: not run (is it installed?)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kt::Log::SetStderrEnabled(false);
  const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path(KT_SOURCE_DIR);
  kt::Application::SetPersistentDataPath(fs::temp_directory_path() / ("kt-bench-device-" + std::to_string(::getpid())));
  int rc = WebViewBench();
  rc |= MixerBench(source);
  std::error_code ec;
  fs::remove_all(kt::Application::PersistentDataPath(), ec);
  return rc;
}
