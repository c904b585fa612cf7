#include "platform/plugins/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kt {
namespace {

// The refusals a broken or mixed install meets, each naming the file, then the
// plugin itself; KT_TEST_PLUGINS holds kt-test.so and kt-noentry.so.
TEST(Plugin, RefusesAMissingFileNoEntryAndAnotherVersionThenOpensAndKeepsIt) {
  const char* saved = std::getenv("KTSHELL_PLUGIN_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("KTSHELL_PLUGIN_DIR", KT_TEST_PLUGINS, 1);
  EXPECT_EQ(Plugin::Directory(), KT_TEST_PLUGINS);
  const struct {
    const char* name;
    int version;
    std::string said;
  } refused[] = {
      {"kt-missing", 7, std::string(KT_TEST_PLUGINS) + "/kt-missing.so: cannot open shared object file"},
      {"kt-noentry", 7, std::string(KT_TEST_PLUGINS) + "/kt-noentry.so has no entry kt_plugin_kt_noentry"},
      {"kt-test", 8, std::string(KT_TEST_PLUGINS) + "/kt-test.so is of another ktshell build (interface 8 not offered)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::string why;
    EXPECT_EQ(Plugin::Open(r.name, r.version, &why), nullptr);
    EXPECT_NE(why.find(r.said), std::string::npos) << why;
  }
  std::string why;
  void* api = Plugin::Open("kt-test", 7, &why);
  ASSERT_NE(api, nullptr) << why;
  EXPECT_EQ(*static_cast<int*>(api), 7);
  // Kept: the folder no longer matters once it is open.
  ::setenv("KTSHELL_PLUGIN_DIR", "/nonexistent", 1);
  EXPECT_EQ(Plugin::Open("kt-test", 7, nullptr), api);
  ::setenv("KTSHELL_PLUGIN_DIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace kt
