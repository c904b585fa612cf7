// KTUtils tasks and KTUtilsExtension against loopback servers, the software
// screen and real bundles.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/bundles/asset_bundles.h"
#include "platform/bundles/bundle_store.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/media/picture.h"
#include "platform/render/screen_buffer.h"
#include "platform/media/sound_manager.h"
#include "platform/web/web_request.h"
#include "services/kt_utils.h"
#include "services/kt_utils_extension.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace Kelto {
namespace {

using kt::GameObject;

// Runs the picture, upload, screenshot and audio routines against a loopback server and a software
// screen, and the lookup, cloning and tween helpers in memory. A routine is started on a component
// and moves on as frames are stepped, so the network tests alternate waiting and stepping until a
// callback has filled a local list. The upload handler works on a server thread and leaves what it
// received in a shared record under a mutex. Test pictures come from one generator, so sent and
// received pixels can be compared.
std::shared_ptr<kt::Texture2D> Picture(int w, int h) {
  auto t = std::make_shared<kt::Texture2D>();
  t->width = w;
  t->height = h;
  t->rgba.resize(static_cast<size_t>(w) * h * 4);
  // Alpha is 255 and the other bytes are i * 7 cut to eight bits, so byte 37 is 259 - 256 = 3.
  // Neighbouring pixels differ, so swapped rows or channels show in a comparison.
  for (size_t i = 0; i < t->rgba.size(); ++i) t->rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 7);
  return t;
}

struct Owner : kt::Component {};

// Holds what the last /upload request carried, while count adds up over the whole test. The
// handler writes it from a server thread, so every access takes mutex.
struct Upload {
  std::mutex mutex;
  int count = 0;
  std::vector<std::string> names;
  std::string frame_count, file_name, content_type, png;
};

class KTUtilsTasks : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto png = kt::EncodePng(*Picture(3, 2));
    // The bytes are captured by value because the local vector ends with SetUp, while the handler
    // is called later.
    server_.Get("/pic.png", [png](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(png.begin(), png.end()), "image/png");
    });
    server_.Get("/page", [](const httplib::Request&, httplib::Response& r) { r.set_content("<html>", "text/html"); });
    server_.Post("/upload", [this](const httplib::Request& req, httplib::Response& r) {
      std::lock_guard<std::mutex> lock(upload_.mutex);
      ++upload_.count;
      upload_.names.clear();
      // files is a multimap ordered by key, so the names arrive sorted, fileUpload before
      // frameCount, and a field sent twice would be listed twice.
      for (auto& [name, part] : req.files) upload_.names.push_back(name);
      if (req.has_file("frameCount")) upload_.frame_count = req.get_file_value("frameCount").content;
      if (req.has_file("fileUpload")) {
        auto f = req.get_file_value("fileUpload");
        upload_.file_name = f.filename;
        upload_.content_type = f.content_type;
        upload_.png = f.content;
      }
      r.set_content("ok", "text/plain");
    });
    server_.Fail("/refuse", 500);
    server_.Start();
    owner_ = GameObject::Create("owner")->AddComponent<Owner>();
  }
  std::string Url(const std::string& p) const { return server_.Url() + p; }
  // Waits in real time for the network and steps the engine each round, since a routine acts on a
  // finished request only when frames run. Gives up with false after ten seconds, so a lost
  // callback fails the test instead of hanging it.
  static bool Until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      kt::Web::Wait(std::chrono::milliseconds(5));
      Step();
    }
    return true;
  }

  kt::test::HttpServer server_;
  Upload upload_;
  kt::Component* owner_ = nullptr;
};

TEST_F(KTUtilsTasks, LoadImageGivesThePictureOrNoneOnce) {
  std::vector<std::shared_ptr<kt::Texture2D>> got;
  auto record = [&](std::shared_ptr<kt::Texture2D> t) { got.push_back(std::move(t)); };
  owner_->StartRoutine(KTUtils::LoadImageWWW(Url("/pic.png"), record));
  ASSERT_TRUE(Until([&] { return got.size() == 1; }));
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->width, 3);
  EXPECT_EQ(got[0]->rgba, Picture(3, 2)->rgba);

  kt::LogCapture log;
  // Three ways to fail: a path with no handler, a good response that holds no picture, and a port
  // where no server is expected. Each must call back with null.
  for (const std::string& url : {Url("/missing.png"), Url("/page"), std::string("http://127.0.0.1:1/x.png")}) {
    got.clear();
    owner_->StartRoutine(KTUtils::LoadImageWWW(url, record));
    ASSERT_TRUE(Until([&] { return !got.empty(); })) << url;
    // Further frames give a second callback the chance to appear before the count is checked.
    for (int i = 0; i < 5; ++i) Step();
    ASSERT_EQ(got.size(), 1u) << url;
    EXPECT_EQ(got[0], nullptr) << url;
  }
}

TEST_F(KTUtilsTasks, ImageWidgetsShowTheDefaultThenThePicture) {
  auto* raw = GameObject::CreateUI("raw")->AddComponent<kt::RawImage>();
  auto* img = GameObject::CreateUI("img")->AddComponent<kt::Image>();
  auto fallback_tex = Picture(1, 1);
  auto fallback_sprite = kt::Sprite::Named("fallback");

  KTUtilsExtension::LoadImageWWW(owner_, "http://127.0.0.1:1/none.png", raw, fallback_tex);
  KTUtilsExtension::LoadImageWWW(owner_, "http://127.0.0.1:1/none.png", img, fallback_sprite);
  EXPECT_EQ(raw->texture, fallback_tex);  // at once
  EXPECT_EQ(img->sprite, fallback_sprite);
  // No request in flight means the result is in, but the routine still needs a frame to act on it.
  ASSERT_TRUE(Until([&] { return kt::Web::InFlight() == 0; }));
  Step();
  EXPECT_EQ(raw->texture, fallback_tex);  // the load failed
  EXPECT_EQ(img->sprite, fallback_sprite);

  KTUtilsExtension::LoadImageWWW(owner_, Url("/pic.png"), raw);
  KTUtilsExtension::LoadImageWWW(owner_, Url("/pic.png"), img);
  // No default was given, so the widgets keep the old fallback until the picture arrives. The
  // lines below rely on this: the wait ends on any change, and a texture set to null would end it
  // too early.
  ASSERT_TRUE(Until([&] { return raw->texture != fallback_tex && img->sprite != fallback_sprite; }));
  EXPECT_EQ(raw->texture->width, 3);
  ASSERT_TRUE(img->sprite->texture);
  EXPECT_EQ(img->sprite->rect, (kt::Rect{0, 0, 3, 2}));

  // Without a default a failed load shows nothing; a dead owner starts nothing.
  KTUtilsExtension::LoadImageWWW(owner_, "http://127.0.0.1:1/none.png", raw);
  ASSERT_TRUE(Until([&] { return raw->texture == nullptr; }));
  GameObject* doomed = GameObject::Create("doomed");
  auto* dead = doomed->AddComponent<Owner>();
  kt::Destroy(doomed);
  KTUtilsExtension::LoadImageWWW(dead, Url("/pic.png"), raw);
  EXPECT_EQ(kt::Web::InFlight(), 0u);
}

TEST_F(KTUtilsTasks, UploadSendsExactlyTheTwoFields) {
  std::vector<bool> results;
  auto record = [&](bool ok) { results.push_back(ok); };
  for (int i = 0; i < 3; ++i) Step();
  // Read directly before the routine starts. Until steps more frames, so the numbers agree only if
  // the routine takes the count when it starts and not when the upload ends.
  const std::int64_t frame = kt::Time::frameCount();
  owner_->StartRoutine(KTUtils::UploadToServer(Picture(4, 3), "shot", Url("/upload"), record));
  ASSERT_TRUE(Until([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{true});
  {
    std::lock_guard<std::mutex> lock(upload_.mutex);
    EXPECT_EQ(upload_.names, (std::vector<std::string>{"fileUpload", "frameCount"}));
    EXPECT_EQ(upload_.frame_count, std::to_string(frame));
    EXPECT_EQ(upload_.file_name, "shot.png");
    EXPECT_EQ(upload_.content_type, "image/png");
    std::vector<std::uint8_t> bytes(upload_.png.begin(), upload_.png.end());
    auto back = kt::DecodePicture(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba, Picture(4, 3)->rgba);
  }

  owner_->StartRoutine(KTUtils::UploadToServer(Picture(1, 1), "x", Url("/refuse"), record));
  ASSERT_TRUE(Until([&] { return results.size() == 2; }));
  EXPECT_FALSE(results[1]);
  kt::LogCapture log;
  // No step follows: StartRoutine runs the routine up to its first wait, which is enough for the
  // null picture to be rejected.
  owner_->StartRoutine(KTUtils::UploadToServer(nullptr, "x", Url("/upload"), record));
  EXPECT_EQ(results.size(), 3u);  // no picture: false at once, nothing sent
  EXPECT_FALSE(results[2]);
}

class KTUtilsScreenshot : public KTUtilsTasks {
 protected:
  void SetUp() override {
    KTUtilsTasks::SetUp();
    kt::Screen::SetSize(200, 100);
    GameObject* canvas = GameObject::CreateUI("canvas");
    canvas->AddComponent<kt::Canvas>();
    canvas->rectTransform()->sizeDelta = {200, 100};
    // Blue fills the screen and red, added later, lies over it. Red covers x 50 to 79 and y 40 to
    // 59, counted from the bottom left.
    Box(canvas, {0, 0}, {200, 100}, kt::Color::blue());
    Box(canvas, {50, 40}, {30, 20}, kt::Color::red());
  }
  static void Box(GameObject* canvas, kt::Vector2 at, kt::Vector2 size, kt::Color c) {
    auto* go = GameObject::CreateUI("box", canvas->transform());
    auto* r = go->rectTransform();
    // With both anchors and the pivot in the parent's lower left corner, anchoredPosition is the
    // box's own lower left corner and sizeDelta its full size.
    r->anchorMin = r->anchorMax = r->pivot = {0, 0};
    r->anchoredPosition = at;
    r->sizeDelta = size;
    go->AddComponent<kt::Image>()->color = c;
  }
};

TEST_F(KTUtilsScreenshot, CapturesWhatTheScreenShows) {
  std::vector<std::shared_ptr<kt::Texture2D>> got;
  // Fractions are dropped: 100.7 by 50.2 gives 100 by 50. The shot covers screen rows 20 to 69, so
  // its top row is 20 + 50 - 1 = 69.
  owner_->StartRoutine(KTUtils::TakeScreenShotToTexture(kt::Rect{10, 20, 100.7f, 50.2f},
                                                        [&](std::shared_ptr<kt::Texture2D> t) { got.push_back(t); }));
  // Three steps of 0.25 make 0.75 s, short of the one second wait; the fourth reaches it.
  for (int i = 0; i < 3; ++i) Step(0.25);
  EXPECT_TRUE(got.empty());  // waits a second first
  Step(0.25);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  const kt::Texture2D& shot = *got[0];
  EXPECT_EQ(shot.width, 100);
  EXPECT_EQ(shot.height, 50);
  // Picture pixel (x, y) with rows from the top is screen pixel (10 + x, 69 - y).
  int mismatches = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x)
      if (shot.GetPixel(x, y) != kt::ScreenBuffer::Main().GetPixel(10 + x, 69 - y)) ++mismatches;
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(shot.GetPixel(40, 10), kt::Color::red());  // screen (50, 59): the red box's top-left
  // One pixel to the left is screen x 49, still blue, which pins the horizontal offset. The next
  // check, (0, 49), is the rect's own corner at screen (10, 20).
  EXPECT_EQ(shot.GetPixel(39, 10), kt::Color::blue());
  EXPECT_EQ(shot.GetPixel(0, 49), kt::Color::blue());
}

TEST_F(KTUtilsScreenshot, ErrorsGiveNoneAndAStoppedOwnerNoCallback) {
  kt::LogCapture log;
  std::vector<std::shared_ptr<kt::Texture2D>> got;
  // 150 + 100 reaches x 250 on a screen 200 wide. The failure is logged as an exception, and the
  // callback still comes once, with null.
  owner_->StartRoutine(KTUtils::TakeScreenShotToTexture(kt::Rect{150, 0, 100, 10},  // off the screen
                                                        [&](std::shared_ptr<kt::Texture2D> t) { got.push_back(t); }));
  kt::Engine::StepSeconds(1.2, 0.1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(log.Lines(kt::LogLevel::Exception).size(), 1u);

  // This rect is valid and the routine has started when its owner is switched off, so the
  // unchanged count comes from the routine being stopped.
  owner_->StartRoutine(KTUtils::TakeScreenShotToTexture(kt::Rect{0, 0, 10, 10},
                                                        [&](std::shared_ptr<kt::Texture2D> t) { got.push_back(t); }));
  owner_->gameObject()->SetActive(false);
  kt::Engine::StepSeconds(1.5, 0.1);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(KTUtilsScreenshot, ShotAndUpload) {
  std::vector<bool> results;
  auto* runner = GameObject::Create("runner")->AddComponent<Owner>();
  runner->StartRoutine(KTUtils::TakeScreenShotAndUpload(owner_, kt::Rect{0, 0, 20, 10}, "table", Url("/upload"),
                                                        [&](bool ok) { results.push_back(ok); }));
  // Simulated time passes the one second wait before the shot; the upload after it needs real
  // time, which Until gives.
  kt::Engine::StepSeconds(1.1, 0.1);
  ASSERT_TRUE(Until([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{true});
  {
    std::lock_guard<std::mutex> lock(upload_.mutex);
    EXPECT_EQ(upload_.file_name, "table.png");
    auto back = kt::DecodePicture(std::vector<std::uint8_t>(upload_.png.begin(), upload_.png.end()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 20);
    EXPECT_EQ(back->GetPixel(0, 0), kt::Color::blue());
  }

  kt::LogCapture log;
  // A rect of width 0 gives no picture. The callback still reports false, and the server's count
  // stays at 1, so nothing was sent.
  runner->StartRoutine(KTUtils::TakeScreenShotAndUpload(owner_, kt::Rect{0, 0, 0, 10}, "none", Url("/upload"),
                                                        [&](bool ok) { results.push_back(ok); }));
  kt::Engine::StepSeconds(1.2, 0.1);
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  std::lock_guard<std::mutex> lock(upload_.mutex);
  EXPECT_EQ(upload_.count, 1);
}

// ---- KTUtilsExtension without the network

using KTUtilsExtensionTest = kt::test::EngineTest;

TEST_F(KTUtilsExtensionTest, ComponentLookupsByPath) {
  GameObject* root = GameObject::CreateUI("root");
  GameObject* a = GameObject::CreateUI("A", root->transform());
  GameObject* b = GameObject::CreateUI("B", a->transform());
  auto* text = b->AddComponent<kt::Text>();
  GameObject* c = GameObject::CreateUI("C", b->transform());
  auto* deep = c->AddComponent<kt::Text>();
  GameObject* off = GameObject::CreateUI("off", b->transform());
  off->AddComponent<kt::Text>();
  off->SetActive(false);

  EXPECT_EQ(KTUtilsExtension::GetComponentFromPath<kt::Text>(root->transform(), "A/B"), text);
  EXPECT_EQ(KTUtilsExtension::GetComponentFromPath<kt::Text>(root->transform(), "A/X"), nullptr);
  EXPECT_EQ(KTUtilsExtension::GetComponentFromPath<kt::Text>(root->transform(), "A"), nullptr);  // no Text there
  EXPECT_EQ(KTUtilsExtension::GetComponentFromPath<kt::Text>(nullptr, "A/B"), nullptr);
  EXPECT_EQ(KTUtilsExtension::GetComponentsFromPath<kt::Text>(root->transform(), "A/B").size(), 1u);
  // A has no Text of its own, so the search goes on to its descendants and returns the one on B,
  // ahead of the deeper one on C.
  EXPECT_EQ(KTUtilsExtension::GetComponentInChildFromPath<kt::Text>(root->transform(), "A"), text);
  EXPECT_EQ(KTUtilsExtension::GetComponentsInChildFromPath<kt::Text>(root->transform(), "A"),
            (std::vector<kt::Text*>{text, deep}));  // the inactive one is left out
  EXPECT_TRUE(KTUtilsExtension::GetComponentsInChildFromPath<kt::Text>(root->transform(), "nope").empty());
  // Destroying root takes A with it, so a handle taken before is used to ask about an object that
  // no longer exists.
  kt::Ref<kt::Transform> gone(a->transform());
  kt::Destroy(root);
  EXPECT_EQ(KTUtilsExtension::GetComponentFromPath<kt::Text>(gone.get(), "B"), nullptr);
}

struct Item {
  std::string name;
  int count = 0;
  // self and map are deduced, so one list of names and members serves const and writable objects
  // alike, and the map passed in decides what happens to each pair.
  static void JsonFields(auto& self, auto& map) {
    map("name", self.name);
    map("count", self.count);
  }
};
struct Node {
  std::string id;
  std::shared_ptr<Node> next;
  static void JsonFields(auto& self, auto& map) {
    map("id", self.id);
    map("next", self.next);
  }
};
struct Bag {
  std::string owner;
  double weight = 0;
  std::vector<Item> items;
  std::map<std::string, std::shared_ptr<Item>> byName;
  std::shared_ptr<Item> favourite;
  std::shared_ptr<Item> missing;
  nlohmann::json extra;
  static void JsonFields(auto& self, auto& map) {
    map("owner", self.owner);
    map("weight", self.weight);
    map("items", self.items);
    map("byName", self.byName);
    map("favourite", self.favourite);
    map("missing", self.missing);
    map("extra", self.extra);
  }
};
struct Base {
  virtual ~Base() = default;
  int a = 0;
  static void JsonFields(auto& self, auto& map) { map("a", self.a); }
};
// Inherits JsonFields, which lists a and knows nothing of b. The virtual destructor in Base lets
// the real type be told at run time.
struct Derived : Base {
  int b = 0;
};
struct Holder {
  std::shared_ptr<Base> base;
  static void JsonFields(auto& self, auto& map) { map("base", self.base); }
};

TEST_F(KTUtilsExtensionTest, DeepCloneCopiesTheWholeGraph) {
  auto bag = std::make_shared<Bag>();
  bag->owner = "ana";
  bag->weight = 1.5;
  bag->items = {{"chip", 3}, {"card", 52}};
  bag->favourite = std::make_shared<Item>(Item{"dice", 2});
  bag->byName["dice"] = bag->favourite;  // one object reached twice
  bag->extra = {{"k", 1}};

  auto copy = KTUtilsExtension::DeepClone(bag);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, bag);
  EXPECT_EQ(copy->owner, "ana");
  EXPECT_EQ(copy->weight, 1.5);
  ASSERT_EQ(copy->items.size(), 2u);
  EXPECT_EQ(copy->items[1].count, 52);
  ASSERT_TRUE(copy->favourite);
  EXPECT_NE(copy->favourite, bag->favourite);            // a copy ...
  EXPECT_EQ(copy->byName.at("dice"), copy->favourite);   // ... shared as in the original
  EXPECT_EQ(copy->missing, nullptr);                     // null stays null
  EXPECT_EQ(copy->extra, bag->extra);
  copy->favourite->count = 99;
  EXPECT_EQ(bag->favourite->count, 2);  // independent

  EXPECT_EQ(KTUtilsExtension::DeepClone(std::shared_ptr<Bag>()), nullptr);
  EXPECT_EQ(KTUtilsExtension::DeepClone(Item{"x", 1}).name, "x");

  // The two nodes point at each other. A clone that followed pointers without remembering what it
  // had copied would never end here.
  auto ring = std::make_shared<Node>(Node{"a", nullptr});
  ring->next = std::make_shared<Node>(Node{"b", ring});  // a cycle
  auto ring_copy = KTUtilsExtension::DeepClone(ring);
  EXPECT_EQ(ring_copy->next->id, "b");
  EXPECT_EQ(ring_copy->next->next, ring_copy);
  // Each ring keeps its own reference counts above zero, so one link in both must be cut or the
  // nodes are never freed.
  ring->next->next.reset();  // let the test's cycles go
  ring_copy->next->next.reset();

  Holder h;
  // The object behind the Base pointer is a Derived. The clone refuses with an exception and does
  // not hand back a Base without b.
  h.base = std::make_shared<Derived>();
  EXPECT_THROW(KTUtilsExtension::DeepClone(h), KTSerializationError);
}

TEST_F(KTUtilsExtensionTest, UppercaseFirstAndTweens) {
  EXPECT_EQ(KTUtilsExtension::UppercaseFirst("hello world"), "Hello world");
  EXPECT_EQ(KTUtilsExtension::UppercaseFirst(static_cast<const char*>(nullptr)), "");

  std::vector<float> values;
  int completed = 0;
  // The tweens last one second, so after 0.5 s a linear one is halfway: 5 of 10, and y 2 of 4.
  // Completion is reported at 1 s and not again in the extra step.
  KTUtilsExtension::Tween(0.0f, 10.0f, 1.0f, kt::Ease::Linear, [&](float v) { values.push_back(v); },
                          [&] { ++completed; });
  std::vector<kt::Vector3> points;
  KTUtilsExtension::Tween(kt::Vector3{0, 0, 0}, kt::Vector3{2, 4, 6}, 1.0f, kt::Ease::Linear,
                          [&](kt::Vector3 v) { points.push_back(v); });
  std::int64_t big = 0;
  // The halfway value 5,000,000,000 does not fit in 32 bits, so a narrower integer on the way
  // would be noticed.
  KTUtilsExtension::Tween(std::int64_t{0}, std::int64_t{10000000000}, 1.0f, kt::Ease::Linear,
                          [&](std::int64_t v) { big = v; });
  KTUtilsExtension::Tween(0.0, 1.0, 1.0f);  // no callbacks at all
  Step(0.5);
  ASSERT_FALSE(values.empty());
  EXPECT_FLOAT_EQ(values.back(), 5.0f);
  EXPECT_FLOAT_EQ(points.back().y, 2.0f);
  EXPECT_EQ(big, 5000000000);
  EXPECT_EQ(completed, 0);
  Step(0.5);
  EXPECT_FLOAT_EQ(values.back(), 10.0f);
  EXPECT_EQ(completed, 1);
  Step(0.5);
  EXPECT_EQ(completed, 1);
}

class KTUtilsAudio : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    kt::Web::SetPollPatience(std::chrono::milliseconds(2));  // simulated frames give the network real time
    EngineTest::SetUp();
    // Bundle state outlives a single test, so it is reset before the folders are set. The store
    // must be written before it is served, and the source root needs the running server's address,
    // so Initialize comes last.
    kt::AssetBundles::ResetForTests();
    kt::AssetBundles::SetCacheFolder(cache_.path());
    kt::BundleStoreWriter w(store_.path(), "Android");
    kt::BundleWriter audio;
    audio.AddText("theme.ogg", "music bytes");
    audio.AddText("click.wav", "click bytes");
    w.Add("audio", audio);
    w.Finish();
    server_.ServeFolder(store_.path());
    server_.Start();
    kt::AssetBundles::SetSourceRoot(server_.Url());
    auto op = kt::AssetBundles::Initialize("Android");
    ASSERT_TRUE(op);
    ASSERT_TRUE(kt::Engine::StepUntil([&] { return op->finished(); }, 2000, 0.005));
    // finished also ends the wait on failure; IsDone then tells success apart, with the error as
    // the message.
    ASSERT_TRUE(op->IsDone()) << op->error();
  }
  void TearDown() override {
    // Polling patience is a global setting, so it goes back to 0 or it would carry over into later
    // tests.
    kt::Web::SetPollPatience(std::chrono::milliseconds(0));
    kt::AssetBundles::ResetForTests();
    EngineTest::TearDown();
  }
  kt::test::TempDir store_, cache_;
  kt::test::HttpServer server_;
};

TEST_F(KTUtilsAudio, MusicAndSoundsComeFromTheirBundle) {
  auto* sm = GameObject::Create("sound")->AddComponent<kt::SoundManager>();
  KTUtilsExtension::PlayMusic(sm, "audio", "theme.ogg");
  KTUtilsExtension::PlaySound(sm, "audio", "click.wav");
  KTUtilsExtension::PlaySound(sm, "audio", "absent.wav");
  ASSERT_TRUE(kt::Engine::StepUntil([&] { return sm->history().size() == 2; }, 2000, 0.005));
  // The two entries are the clips that exist. Ten more frames give the absent one time to appear
  // as a third.
  kt::Engine::StepFrames(10, 0.01);
  ASSERT_EQ(sm->history().size(), 2u);  // the absent clip plays nothing
  ASSERT_TRUE(sm->currentMusic());
  EXPECT_EQ(sm->currentMusic()->name, "theme.ogg");
  EXPECT_EQ(std::string(sm->currentMusic()->data.begin(), sm->currentMusic()->data.end()), "music bytes");
  bool effect = false;
  for (auto& p : sm->history()) effect |= p.channel == kt::SoundManager::Channel::Effect && p.clip == "click.wav";
  EXPECT_TRUE(effect);

  std::vector<std::string> clips;
  // The sound manager serves here as the component that runs the routine; the clip is delivered to
  // the callback.
  GameObject::Create("owner")->AddComponent<kt::SoundManager>()->StartRoutine(
      KTUtilsExtension::LoadAudioAsync("audio", "click.wav", [&](std::shared_ptr<kt::AudioClip> c) {
        clips.push_back(c->name);
      }));
  ASSERT_TRUE(kt::Engine::StepUntil([&] { return !clips.empty(); }, 2000, 0.005));
  EXPECT_EQ(clips, std::vector<std::string>{"click.wav"});
}

}  // namespace
}  // namespace Kelto
