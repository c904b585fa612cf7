// The brands this build knows and the bundle of each brand's login scene,
// looked up by the application key (`serverInputType`), exact and case-sensitive.
// Keys not listed use the default login bundle.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#pragma GCC visibility push(default)

namespace AssetManager {

inline constexpr std::string_view kDefaultLoginBundle = "scenes/scene_login";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kBrandLoginTable{{
    {"zunn", "scenes/scene_login_zunn"},
    {"zunnvip", "scenes/scene_login_zunn"},  // the VIP brand shares the main brand's login
    {"kelto", "scenes/scene_login_kelto"},
    {"royal", "scenes/scene_login_royal"},
    {"lucky", "scenes/scene_login_lucky"},
    {"domino88", "scenes/scene_login_domino88"},
    {"cemeking", "scenes/scene_login_cemeking"},
}};

inline std::string_view LoginBundleFor(std::string_view brand) {
  for (const auto& [key, bundle] : kBrandLoginTable)
    if (key == brand) return bundle;
  return kDefaultLoginBundle;
}

}  // namespace AssetManager
#pragma GCC visibility pop
