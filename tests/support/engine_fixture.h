// A GoogleTest fixture that gives each test a fresh engine: objects, scenes,
// routines, clocks, input and application settings are reset before and after.
// Frames advance only through Step (the manual driver), so time is exact.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/engine/application.h"
#include "platform/engine/engine.h"
#include "platform/engine/resources.h"

namespace kt::test {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { ResetAll(); }

  static void ResetAll() {
    Engine::Reset();
    Resources::ClearForTests();
    Application::ResetForTests();
    Screen::ResetForTests();
  }

  // One frame at 60 fps unless told otherwise.
  static void Step(double dt = 1.0 / 60.0) { Engine::Step(dt); }
};

// A temporary folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kt::test
