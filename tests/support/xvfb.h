// A private X server for a test: Xvfb on a free display number, its screen
// captured as a picture, XTest clicks, all through the system's programs and
// libraries. Skip the test when `available()` is false.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kt::test {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height x 24; sets DISPLAY for this process.
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool available() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

  // A left click at (x, y) of the screen (pixels from the top-left corner), through XTest.
  bool Click(int x, int y) const;
  // The whole screen as a PNG (ImageMagick's import); false when it could not be taken.
  bool Screenshot(const std::filesystem::path& png) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// WebKit runs its web processes in a bubblewrap sandbox. Where bubblewrap
// cannot make its namespaces (a container that forbids them), this turns the
// sandbox off for this process and its children through WebKit's own variable
// and says so on the test's output; elsewhere the sandbox stays on.
void PrepareWebKitSandbox();

}  // namespace kt::test
