// kt serve: the boot and connection-list endpoints, the static store, the
// settings folder it writes for the player, and its start-up errors.
#include "tools/lib/local_operator.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include "tools/lib/player_settings.h"
#include "background_process.h"
#include "tools_fixture.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using tools::LocalOperator;
using tools::OperatorError;
using tools::OperatorOptions;

// Starts a local operator inside the test process, over a freshly published small store, and talks
// to it through a real HTTP client. The fixture publishes the store and hands out valid options; a
// test changes one option at a time and must call Start before it asks for the port or address.
// Further tests carry the operator's address through a settings folder and back, and check the
// messages for settings or options that cannot be used.
constexpr const char* kKey = "Qw12Er34Ty56Ui78Op90";

class LocalOperatorTest : public testing::Test {
 protected:
  // Must stay declared before the store path, which is built from it when the fixture is
  // constructed.
  test::TempDir root;
  fs::path store = root / "store";

  void SetUp() override {
    test::WriteSmallContent(root / "content");
    tools::Publish(test::PublishTo(root / "content", store));
    // Lies beside the store folder, so one step up from the store reaches it. The path checks
    // below look for this very text in the replies.
    test::Put(root / "secret.txt", "not for the web");
  }
  OperatorOptions Options() {
    OperatorOptions o;
    o.store = store;
    // Port 0 lets the system pick a free port, so tests can run side by side. The real number is
    // read from the operator after Start.
    o.port = 0;
    o.key = kKey;
    o.suffix = "/sfx";
    return o;
  }
};

TEST_F(LocalOperatorTest, AnswersTheBootCheckTheConnectionListAndTheStore) {
  LocalOperator op(Options());
  op.Start();
  ASSERT_GT(op.Port(), 0);
  EXPECT_EQ(op.Url(), "http://127.0.0.1:" + std::to_string(op.Port()));
  httplib::Client client("127.0.0.1", op.Port());

  // The suffix from the options, "/sfx", sits between "/mobile" and the script name. The same
  // script without it is expected to fail further down.
  auto boot = client.Get("/mobile/sfx/bootstrap.php?version=1.0&nocache=638000000000000000");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, 200);
  auto reply = nlohmann::json::parse(boot->body);
  EXPECT_EQ(reply["version"], "1.0");
  EXPECT_EQ(reply["private_key"], kKey);

  // Here the suffix comes first in the path, with no "/mobile" before it.
  auto list = client.Get("/sfx/flash_connection.php?app=example&version=1.0");
  ASSERT_TRUE(list);
  EXPECT_EQ(nlohmann::json::parse(list->body)["link"], op.StoreUrl());
  EXPECT_EQ(op.StoreUrl(), op.Url() + "/store");

  // The content domain is link + "/v" + version: the store answers as a static server.
  auto manifest = client.Get("/store/v1.0/Android/coredatas/system.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->body, Files::ReadAllText(store / "v1.0/Android/coredatas/system.json"));
  auto bundle = client.Get("/store/v1.0/Android/common");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->body.size(), fs::file_size(store / "v1.0/Android/common"));

  // The second and third paths try to climb out of the store, once with plain dots and once with
  // the dots percent-encoded. The last two leave out the suffix.
  for (const char* path : {"/store/v1.0/Android/coredatas/none.json", "/store/../secret.txt", "/store/%2e%2e/secret.txt",
                           "/mobile/bootstrap.php", "/flash_connection.php"}) {
    auto res = client.Get(path);
    // Only says that a reply came at all; a refused path must still be answered with an error
    // status, not with a dropped connection.
    ASSERT_TRUE(res) << path;
    EXPECT_GE(res->status, 400) << path;
    EXPECT_EQ(res->body.find("not for the web"), std::string::npos) << path;
  }
  // Still 1 after the loop above: requests without the suffix are refused and do not count.
  EXPECT_EQ(op.BootRequests(), 1);
  EXPECT_EQ(op.ConnectionListRequests(), 1);
  // Recorded by the server's logger once a reply is out, so two quick requests
  // may land in either order.
  auto served = op.ServedFiles();
  // Gives the first recorded status for a path, or 0 when it was never recorded, which cannot pass
  // for a 200. Paths are recorded relative to the store, without the "/store/" in front.
  auto status_of = [&](const std::string& path) {
    for (const auto& f : served)
      if (f.path == path) return f.status;
    return 0;
  };
  EXPECT_EQ(status_of("v1.0/Android/coredatas/system.json"), 200);
  EXPECT_EQ(status_of("v1.0/Android/common"), 200);
}

TEST_F(LocalOperatorTest, ServesOnlyFilesWhoseRealPathIsInsideTheStore) {
  fs::create_directories(store / "v1.0/Android/inner");
  test::Put(store / "v1.0/Android/inner/ok.txt", "inside");
  fs::create_symlink(root / "secret.txt", store / "v1.0/Android/out.txt");
  fs::create_directory_symlink(root / "", store / "v1.0/Android/up");
  fs::create_symlink(store / "v1.0/Android/inner/ok.txt", store / "v1.0/Android/in.txt");
  LocalOperator op(Options());
  op.Start();
  httplib::Client client("127.0.0.1", op.Port());
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/store/v1.0/Android/inner/ok.txt", 200},
      {"/store/v1.0/Android/in.txt", 200},  // a link that stays inside
      {"/store/v1.0/Android/out.txt", 404},
      {"/store/v1.0/Android/up/secret.txt", 404},
      {"/store/v1.0/Android/inner", 404},
      {"/store/v1.0/Android/%00x", 400},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body.find("not for the web"), std::string::npos) << c.path;
  }
}

TEST_F(LocalOperatorTest, RangesOfStoreFiles) {
  test::Put(store / "v1.0/Android/digits.txt", "0123456789");
  LocalOperator op(Options());
  op.Start();
  httplib::Client client("127.0.0.1", op.Port());
  const struct {
    const char* range;
    int status;
    const char* body;
  } cases[] = {{"bytes=2-4", 206, "234"}, {"bytes=7-", 206, "789"}, {"bytes=-2", 206, "89"},
               {"bytes=5-100", 206, "56789"}, {"bytes=20-30", 200, "0123456789"},
               // a list with a member that cannot be met, or too many members: the whole file
               {"bytes=1-2,20-30", 200, "0123456789"},
               {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,0-0,1-1,2-2,3-3,4-4,5-5,6-6", 200, "0123456789"}};
  for (const auto& c : cases) {
    auto res = client.Get("/store/v1.0/Android/digits.txt", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->body, c.body) << c.range;
  }
}

TEST_F(LocalOperatorTest, SeveralRangesComeAsMultipartByteranges) {
  test::Put(store / "v1.0/Android/digits.txt", "0123456789");
  LocalOperator op(Options());
  op.Start();
  httplib::Client client("127.0.0.1", op.Port());
  auto res = client.Get("/store/v1.0/Android/digits.txt", {{"Range", "bytes=7-8, 1-2,-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  const std::string type = res->get_header_value("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string b = "--" + type.substr(type.find('=') + 1);
  const std::string expected = b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 7-8/10\r\n\r\n78\r\n" +
                               b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 1-2/10\r\n\r\n12\r\n" +
                               b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 9-9/10\r\n\r\n9\r\n" +
                               b + "--\r\n";
  EXPECT_EQ(res->body, expected);
}

TEST_F(LocalOperatorTest, AClientSlowToSendItsHeadersIsCutAtTheDeadline) {
  auto o = Options();
  o.http.header_timeout = std::chrono::milliseconds(200);
  LocalOperator op(o);
  op.Start();
  // httplib sends whole requests, so a raw socket plays the slow client.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(op.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto start = std::chrono::steady_clock::now();
  char buf[64];
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ::close(fd);
}

TEST_F(LocalOperatorTest, BootReplyCarriesAFixedVersionWhenGivenOne) {
  auto o = Options();
  o.version = "1.0";
  LocalOperator op(o);
  op.Start();
  httplib::Client client("127.0.0.1", op.Port());
  // The client reports 0.9 while the options fix 1.0, so the reply shows which of the two wins.
  auto boot = client.Get("/mobile/sfx/bootstrap.php?version=0.9&nocache=1");
  ASSERT_TRUE(boot);
  EXPECT_EQ(nlohmann::json::parse(boot->body)["version"], "1.0");
  // The folder in the store is called v1.0; the version is listed without the leading "v".
  EXPECT_EQ(LocalOperator::StoreVersions(store), std::vector<std::string>{"1.0"});
}

TEST_F(LocalOperatorTest, WrittenSettingsLeadThePlayerToThisOperator) {
  LocalOperator op(Options());
  op.Start();
  // Needs a started operator, since the address contains the port the system chose.
  tools::WritePlayerSettings(root / "settings", {"1.0", op.Url(), "/sfx", "example", kKey});
  auto loaded = tools::LoadPlayerSettings(root / "settings");
  EXPECT_EQ(loaded.network->version, "1.0");
  EXPECT_EQ(loaded.network->listWebServerUrl, std::vector<std::string>{op.Url()});
  EXPECT_EQ(loaded.network->surfixWebServerUrl, "/sfx");
  EXPECT_EQ(loaded.network->serverInputType, "example");
  EXPECT_FALSE(loaded.network->useCustomSourceAssetBundleURL);
  EXPECT_EQ(loaded.boot.version, "1.0");
  EXPECT_EQ(loaded.boot.privateKey, kKey);
}

TEST_F(LocalOperatorTest, UnusableSettingsNameTheFileAndTheFix) {
  const struct {
    const char* what;
    // Gets the path of a settings folder that does not exist yet. The first case leaves it that
    // way, the others put in just enough files to get to their own error.
    std::function<void(const fs::path&)> make;
    const char* message;
  } cases[] = {
      {"no folder", [](const fs::path&) {}, "KTNetworkManager.asset not found: write a settings folder with `kt serve"},
      {"no boot values", [](const fs::path& f) { test::Put(f / "KTNetworkManager.asset", R"({"version": "1.0"})"); },
       "Bootstrap.asset not found"},
      {"records not JSON", [](const fs::path& f) { test::Put(f / "KTNetworkManager.asset", "version=1.0"); },
       "KTNetworkManager.asset is unreadable"},
      {"empty key",
       [](const fs::path& f) {
         test::Put(f / "KTNetworkManager.asset", R"({"version": "1.0"})");
         test::Put(f / "Bootstrap.asset", R"({"version": "1.0", "privateKey": ""})");
       },
       "\"privateKey\" is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so a file left by one case cannot hide the error of the next.
    test::TempDir dir;
    c.make(dir / "settings");
    try {
      tools::LoadPlayerSettings(dir / "settings");
      // Without this line a load that succeeds would pass the case unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const tools::SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(LocalOperatorTest, RefusesToStartWithoutKeyStoreOrFreePort) {
  auto no_key = Options();
  no_key.key.clear();
  // Construction and Start are both inside the macro, so the error may come from either.
  EXPECT_THROW(LocalOperator(no_key).Start(), OperatorError);
  auto no_store = Options();
  no_store.store = root / "nowhere";
  EXPECT_THROW(LocalOperator(no_store).Start(), OperatorError);

  // Kept alive to the end of the test, because it has to hold its port while the second operator
  // asks for the same one.
  LocalOperator first(Options());
  first.Start();
  auto same_port = Options();
  same_port.port = first.Port();
  try {
    LocalOperator(same_port).Start();
    ADD_FAILURE() << "two operators on one port";
  } catch (const OperatorError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())), std::string::npos);
  }
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// kt serve's own lines: where it listens, and, apart from it, what --public-url announces.
TEST_F(LocalOperatorTest, GameSessionHandsATokenOnlyForAnAccountWithItsPassword) {
  auto o = Options();
  o.game_server = true;
  o.game.accounts = {{"alice", "right-pw"}, {"bob", "bobs-pw"}};
  LocalOperator op(o);
  op.Start();
  httplib::Client client("127.0.0.1", op.Port());
  const std::string url = "/sfx/game_session.php";
  const struct {
    const char* name;
    httplib::Params form;
    int status;
    const char* error;
  } refused[] = {
      {"no credentials", {}, 401, "no credentials"},
      {"a user only", {{"user", "alice"}}, 401, "no credentials"},
      {"wrong password", {{"user", "alice"}, {"password", "bobs-pw"}}, 401, "no account \"alice\" with that password"},
      {"unknown account", {{"user", "mallory"}, {"password", "right-pw"}}, 401, "no account \"mallory\" with that password"},
      {"a password's prefix", {{"user", "alice"}, {"password", "right"}}, 401, "with that password"},
  };
  for (const auto& c : refused) {
    auto res = client.Post(url, c.form);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_NE(nlohmann::json::parse(res->body).value("error", "").find(c.error), std::string::npos) << c.name << ": " << res->body;
    EXPECT_EQ(res->body.find("token"), std::string::npos) << c.name;
  }
  // Credentials in a query string would be logged along the way: not taken.
  auto get = client.Get(url + "?user=alice&password=right-pw");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body.find("token"), std::string::npos);

  // The forms clients send: urlencoded, multipart (the player's web layer), JSON.
  auto plain = client.Post(url, httplib::Params{{"user", "alice"}, {"password", "right-pw"}});
  httplib::MultipartFormDataItems items{{"user", "alice", "", ""}, {"password", "right-pw", "", ""}};
  auto multipart = client.Post(url, items);
  auto json = client.Post(url, R"({"user": "alice", "password": "right-pw"})", "application/json");
  auto bob = client.Post(url, httplib::Params{{"user", "bob"}, {"password", "bobs-pw"}});
  for (auto* res : {&plain, &multipart, &json, &bob}) {
    ASSERT_TRUE(*res);
    ASSERT_EQ((*res)->status, 200) << (*res)->body;
  }
  auto token = nlohmann::json::parse(plain->body);
  EXPECT_EQ(token["user"], "alice");
  EXPECT_EQ(token["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(nlohmann::json::parse(multipart->body), token);
  EXPECT_EQ(nlohmann::json::parse(json->body), token);
  EXPECT_NE(nlohmann::json::parse(bob->body)["token"], token["token"]);
}

TEST(ServeCommand, GameAccountsComeFromItsSettingsAndThePasswordsAreNeverPrinted) {
  test::TempDir root;
  test::WriteSmallContent(root / "content");
  tools::Publish(test::PublishTo(root / "content", root / "store"));
  test::Put(root / "key.txt", kKey);
  test::Put(root / "accounts.json", R"({"dev1": "pw-of-dev1-7Hq", "dev2": "pw-of-dev2-9Kz"})");
  test::BackgroundProcess serve({KT_TOOL, "serve", "--store", (root / "store").string(), "--key-file",
                                 (root / "key.txt").string(), "--port", "0", "--game-accounts",
                                 (root / "accounts.json").string(), "--settings-out", (root / "settings").string()},
                                root / "serve.log");
  std::string out;
  for (int i = 0; i < 1000 && out.find("serving;") == std::string::npos && serve.Poll() == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = Files::ReadAllText(root / "serve.log");
  }
  ASSERT_NE(out.find("serving;"), std::string::npos) << out;
  EXPECT_NE(out.find("2 accounts (dev1 ...), from"), std::string::npos) << out;
  EXPECT_NE(out.find("a development login"), std::string::npos) << out;
  // The written login is the first account's, readable by its owner only.
  const fs::path login = root / "settings" / tools::kGameLoginAsset;
  EXPECT_EQ(nlohmann::json::parse(Files::ReadAllText(login)),
            nlohmann::json({{"user", "dev1"}, {"password", "pw-of-dev1-7Hq"}}));
  EXPECT_EQ(fs::status(login).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  auto settings = tools::LoadPlayerSettings(root / "settings");
  const std::string api = settings.network->listWebServerUrl.at(0);
  httplib::Client client(api);
  auto res = client.Post("/game_session.php", httplib::Params{{"user", "dev2"}, {"password", "pw-of-dev2-9Kz"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  out = Files::ReadAllText(root / "serve.log");
  EXPECT_NE(out.find("POST /game_session.php 200"), std::string::npos) << out;
  EXPECT_EQ(out.find("pw-of-dev"), std::string::npos) << out;
}

TEST(ServeCommand, SaysWhereItListensAndWhatItAnnounces) {
  test::TempDir root;
  test::WriteSmallContent(root / "content");
  tools::Publish(test::PublishTo(root / "content", root / "store"));
  test::Put(root / "key.txt", kKey);
  test::BackgroundProcess serve({KT_TOOL, "serve", "--store", (root / "store").string(), "--key-file",
                                 (root / "key.txt").string(), "--port", "0", "--no-game-server", "--public-url",
                                 "https://cdn.example.org/op/"},
                                root / "serve.log");
  std::string out;
  for (int i = 0; i < 1000 && out.find("serving;") == std::string::npos && serve.Poll() == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = Files::ReadAllText(root / "serve.log");
  }
  EXPECT_NE(out.find("kt: listening on http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("kt: announcing https://cdn.example.org/op (--public-url"), std::string::npos) << out;
  EXPECT_EQ(out.find("listening on https://cdn.example.org"), std::string::npos) << out;
}

}  // namespace
}  // namespace kt
