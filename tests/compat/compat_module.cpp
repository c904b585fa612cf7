// Written against ktshell 1.0.0 and left as it was: every include path and call
// here must keep building and running through 1.x.
#include <string>

#include "codehost/sdk/game_module.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/media/screen_buffer.h"  // moved to platform/render/ in 1.1.0

namespace Compat {

class Entry {
 public:
  std::string Describe() {
    kt::GameObject* node = kt::GameObject::Create("compat node");
    const std::string text = "compat module: " + node->name() + ", screen buffer " +
                             std::to_string(kt::ScreenBuffer::Main().width() >= 0);
    kt::Log::Info(text);
    return text;
  }
};

}  // namespace Compat

KT_GAME_MODULE("Compat.Module", "1.0.0");

KT_CLASS(Compat::Entry, "Compat.Entry") { c.Method("Describe", &Compat::Entry::Describe); }
