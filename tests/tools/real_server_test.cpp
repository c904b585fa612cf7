// The player binary against real servers: the cold start through a real nginx
// (plain HTTP, and TLS with HTTP/2 offered and a private CA made here with
// openssl), and a real update killed with SIGKILL at random moments, after
// which every file is whole and the next run finishes the job.
//
// nginx runs as one foreground process on a free loopback port with its own
// configuration, temporary, pid and log paths in the test's folder: the static
// store under /store/ and the local operator's endpoints proxied to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "background_process.h"
#include "platform/io/crypto.h"
#include "platform/io/json.h"
#include "content/kt_manifest_info.h"
#include "tools/lib/child_process.h"
#include "tools/lib/local_operator.h"
#include "tools/lib/player_settings.h"
#include "tools_fixture.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kelto::Common::HashMD5::KTManifestInfo;

constexpr const char* kKey = "Qw12Er34Ty56Ui78Op90";
constexpr const char* kNginx = "/usr/sbin/nginx";

bool Has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tools::RunChild(argv, 30s, true);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.output);
}

class RealServer : public testing::Test {
 protected:
  test::TempDir root;
  std::unique_ptr<tools::LocalOperator> op;
  std::unique_ptr<test::BackgroundProcess> nginx;
  int nginx_port = 0;

  // Publishes `content` and starts the operator; with `public_url` set, the
  // connection list sends clients there for the store.
  void StartOperator(const fs::path& content, const std::string& public_url = {}) {
    tools::Publish(test::PublishTo(content, root / "store"));
    tools::OperatorOptions o;
    o.store = root / "store";
    o.port = 0;
    o.key = kKey;
    o.public_url = public_url;
    op = std::make_unique<tools::LocalOperator>(o);
    op->Start();
  }
  void Settings(const std::string& api) {
    tools::WritePlayerSettings(root / "settings", {"1.0", api, "", "example", kKey});
  }
  std::vector<std::string> PlayerArgs(std::vector<std::string> extra) const {
    std::vector<std::string> argv{KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "data").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // A CA and a server certificate for 127.0.0.1 signed by it.
  void MakeCertificates() {
    const auto d = root / "tls";
    fs::create_directories(d);
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
      a.insert(a.begin() + 1, more.begin(), more.end());
      return a;
    };
    Openssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=kt test CA", "-keyout", (d / "ca.key").string(), "-out",
                  (d / "ca.pem").string()},
                 ec));
    Openssl(with({"req", "-subj", "/CN=127.0.0.1", "-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string()},
                 ec));
    test::Put(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    Openssl({"x509", "-req", "-days", "2", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
             (d / "ca.key").string(), "-CAcreateserial", "-extfile", (d / "ext.cnf").string(), "-out",
             (d / "server.pem").string()});
  }

  // nginx_port is chosen first (the operator's link names it).
  void StartNginx(bool tls) {
    ASSERT_TRUE(fs::exists(kNginx)) << "nginx is needed (Debian package nginx, listed in packages.txt)";
    const auto d = root / "nginx";
    for (const char* sub : {"logs", "temp/body", "temp/proxy", "temp/fastcgi", "temp/uwsgi", "temp/scgi"})
      fs::create_directories(d / sub);
    const std::string p = d.string() + "/";
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    conf += "pid " + p + "nginx.pid;\nerror_log " + p + "logs/error.log warn;\n";
    conf += "events { worker_connections 512; }\nhttp {\n";
    conf += "  log_format kt '$uri $status $server_protocol';\n  access_log " + p + "logs/access.log kt;\n";
    conf += "  client_body_temp_path " + p + "temp/body;\n  proxy_temp_path " + p + "temp/proxy;\n";
    conf += "  fastcgi_temp_path " + p + "temp/fastcgi;\n  uwsgi_temp_path " + p + "temp/uwsgi;\n";
    conf += "  scgi_temp_path " + p + "temp/scgi;\n  default_type application/octet-stream;\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + (tls ? " ssl http2" : "") + ";\n";
    if (tls) {
      conf += "    ssl_certificate " + (root / "tls/server.pem").string() + ";\n";
      conf += "    ssl_certificate_key " + (root / "tls/server.key").string() + ";\n";
    }
    conf += "    location /store/ { alias " + (root / "store").string() + "/; }\n";
    conf += "    location / { proxy_pass http://127.0.0.1:" + std::to_string(op->Port()) + "; }\n  }\n}\n";
    test::Put(d / "nginx.conf", conf);
    nginx = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{kNginx, "-p", p, "-e", p + "logs/error.log", "-c", (d / "nginx.conf").string()},
        d / "logs/stdout.log");
    for (int i = 0; i < 500 && !test::AcceptsConnections(nginx_port); ++i) {
      ASSERT_EQ(nginx->Poll(), -1) << "nginx ended: " << ReadFile(d / "logs/error.log");
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(test::AcceptsConnections(nginx_port)) << ReadFile(d / "logs/error.log");
  }
  std::string NginxUrl(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(nginx_port);
  }
  // "uri status protocol" lines nginx logged.
  std::vector<std::string> NginxLog() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(root / "nginx/logs/access.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Every file the manifest names that is on the device has its manifest sum;
  // every cached bundle has the hash it is filed under.
  void ExpectNothingCorrupt(bool all_present) {
    const auto res = root / "data/resources/files";
    const auto manifest = kt::json::ReadText<KTManifestInfo>(ReadFile(root / "store/v1.0/Android/coredatas/system.json"));
    for (const auto& f : manifest.Infos) {
      if (!fs::exists(res / f.Name)) {
        EXPECT_FALSE(all_present) << f.Name << " missing";
        continue;
      }
      EXPECT_EQ(crypto::Md5FileHex(res / f.Name), f.Version) << f.Name << " is not whole";
    }
    if (fs::exists(res / "system.json")) {
      EXPECT_NO_THROW(kt::json::ReadText<KTManifestInfo>(ReadFile(res / "system.json")));
    }
    if (!fs::exists(root / "data/bundle-cache")) return;
    for (auto& e : fs::recursive_directory_iterator(root / "data/bundle-cache")) {
      const auto name = e.path().filename().string();
      if (e.is_regular_file() && name.size() == 32 + 7 && name.ends_with(".bundle")) {
        EXPECT_EQ(crypto::Md5FileHex(e.path()) + ".bundle", name) << e.path();
      }
    }
  }
  // Temporary files (".<name>.tmp-*") anywhere under the data folder.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    if (!fs::exists(root / "data")) return out;
    for (auto& e : fs::recursive_directory_iterator(root / "data")) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".") && Has(name, ".tmp-")) out.push_back(e.path().string());
    }
    return out;
  }
};

const std::vector<std::string> kToLobby{"--until-scene", "scene_lobby", "--linger", "0.2", "--run-for", "60"};

TEST_F(RealServer, ColdStartThroughNginxOverPlainHttp) {
  // The API goes to nginx, which proxies it; the store link points at nginx too.
  nginx_port = test::FreeLoopbackPort();
  StartOperator(fs::path(KT_SOURCE_DIR) / "examples/content", NginxUrl(false));
  StartNginx(false);
  ASSERT_FALSE(HasFatalFailure());
  Settings(NginxUrl(false));
  auto r = tools::RunChild(PlayerArgs(kToLobby), 90s, true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "[info] Download count: 3\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "(scene scene_lobby reached)\n")) << r.output;
  ExpectNothingCorrupt(true);
  auto log = NginxLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "/store/v1.0/Android/coredatas/CodeLib.dll.file 200 HTTP/1.1"), log.end());
  EXPECT_TRUE(op->ServedFiles().empty()) << "the store came from nginx, not the operator";
}

// What CDNs serve: TLS with HTTP/2 offered, here with a studio's own CA. The
// domain check asks for HTTP/1.1 (its status-line rule); the rest may use
// HTTP/2.
TEST_F(RealServer, ColdStartThroughNginxOverTlsWithHttp2AndAPrivateCa) {
  MakeCertificates();
  nginx_port = test::FreeLoopbackPort();
  StartOperator(fs::path(KT_SOURCE_DIR) / "examples/content", NginxUrl(true));
  StartNginx(true);
  ASSERT_FALSE(HasFatalFailure());
  Settings(NginxUrl(true));
  // Without the CA the server is not trusted and the boot check fails.
  auto untrusted = tools::RunChild(PlayerArgs({"--run-for", "3"}), 60s, true);
  EXPECT_FALSE(Has(untrusted.output, "Version match? True")) << untrusted.output;

  auto args = kToLobby;
  args.insert(args.end(), {"--ca-file", (root / "tls/ca.pem").string()});
  auto r = tools::RunChild(PlayerArgs(args), 90s, true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(Has(r.output, "[info] Download count: 3\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "(scene scene_lobby reached)\n")) << r.output;
  ExpectNothingCorrupt(true);
  auto log = NginxLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "/store/v1.0/Android/coredatas/system.json 200 HTTP/1.1"), log.end())
      << "the domain check asks for HTTP/1.1";
  EXPECT_NE(std::find(log.begin(), log.end(), "/store/v1.0/Android/coredatas/CodeLib.dll.file 200 HTTP/2.0"), log.end())
      << "data files take the HTTP/2 the server offers";
  EXPECT_TRUE(op->ServedFiles().empty());
}

// A real update (a few dozen files, some of them large) killed with SIGKILL at
// random moments: after every kill each file at its final name is whole, and
// the next full run ends with everything in place, no temporary file left, and
// nothing fetched by the run after it.
TEST_F(RealServer, UpdateKilledAtRandomMomentsEndsWhole) {
  const auto content = root / "content";
  fs::copy(fs::path(KT_SOURCE_DIR) / "examples/content", content, fs::copy_options::recursive);
  std::mt19937 bytes(15);
  for (int i = 0; i < 40; ++i) {  // about 80 MB: long enough for kills to land inside transfers
    std::vector<std::uint32_t> words(((i % 8 == 0) ? (16 << 20) : (64 << 10)) / 4);
    for (auto& w : words) w = bytes();
    test::Put(content / "data" / ("blob_" + std::to_string(i) + ".bin"),
              std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
  }
  StartOperator(content);
  Settings(op->Url());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Kills land from the launcher's first request on (the boot scene before it
  // takes a fixed time): domain check, manifest, transfers, bundles, scene loads.
  std::uniform_int_distribution<int> when(0, 450);
  int finished_before_kill = 0, left_temporaries = 0;
  for (int kill = 0; kill < 20; ++kill) {
    const int lists = op->ConnectionListRequests();
    test::BackgroundProcess player(PlayerArgs(kToLobby), root / "killed.log");
    for (int i = 0; i < 3000 && player.Poll() == -1 && op->ConnectionListRequests() == lists; ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
    if (player.Poll() != -1) ++finished_before_kill;
    player.Stop(SIGKILL);
    if (!Temporaries().empty()) ++left_temporaries;
    ExpectNothingCorrupt(false);
    if (HasFailure()) return;
  }
  auto last = tools::RunChild(PlayerArgs(kToLobby), 120s, true);
  ASSERT_EQ(last.exit_code, 0) << last.output;
  ExpectNothingCorrupt(true);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  size_t before = op->ServedFiles().size();
  auto again = tools::RunChild(PlayerArgs(kToLobby), 120s, true);
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_TRUE(Has(again.output, "[info] Download count: 0\n")) << again.output;
  auto served = op->ServedFiles();
  for (size_t i = before; i < served.size(); ++i)
    EXPECT_TRUE(served[i].path.ends_with("system.json") || served[i].path == "v1.0/Android/Android") << served[i].path;
  // How the kills fell, for whoever reads the log.
  std::printf("20 kills: %d mid-transfer (temporaries left), %d after the run had ended by itself\n", left_temporaries,
              finished_before_kill);

  // A second release changes 8 bytes in each large blob: the player builds
  // them from its copies and the changed ranges, and is killed while it
  // assembles them. The copies at their final names stay whole throughout.
  const auto store_manifest = root / "store/v1.0/Android/coredatas/system.json";
  std::map<std::string, std::set<std::string>> whole;  // either release's sum
  for (const auto& f : kt::json::ReadText<KTManifestInfo>(ReadFile(store_manifest)).Infos) whole[f.Name].insert(f.Version);
  for (int i = 0; i < 40; i += 8) {
    const auto path = content / "data" / ("blob_" + std::to_string(i) + ".bin");
    std::string blob = ReadFile(path);
    blob.replace(blob.size() / 2, 8, "changed!");
    test::Put(path, blob);
  }
  tools::Publish(test::PublishTo(content, root / "store"));
  const size_t republished = op->ServedFiles().size();
  for (const auto& f : kt::json::ReadText<KTManifestInfo>(ReadFile(store_manifest)).Infos) whole[f.Name].insert(f.Version);
  for (int kill = 0; kill < 6; ++kill) {
    test::BackgroundProcess player(PlayerArgs(kToLobby), root / "killed.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + when(rng)));
    player.Stop(SIGKILL);
    for (const auto& [name, sums] : whole) {
      if (!fs::exists(root / "data/resources/files" / name)) continue;
      EXPECT_TRUE(sums.count(crypto::Md5FileHex(root / "data/resources/files" / name))) << name << " is not whole";
    }
    if (HasFailure()) return;
  }
  auto delta = tools::RunChild(PlayerArgs(kToLobby), 120s, true);
  ASSERT_EQ(delta.exit_code, 0) << delta.output;
  served = op->ServedFiles();
  EXPECT_TRUE(std::any_of(served.begin() + static_cast<std::ptrdiff_t>(republished), served.end(),
                          [](const tools::ServedFile& f) { return f.status == 206; }))
      << "the blobs came by Range";
  ExpectNothingCorrupt(true);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  EXPECT_FALSE(Has(delta.output, "Delta transfer of")) << "no fallback to whole files: " << delta.output;
}

}  // namespace
}  // namespace kt
