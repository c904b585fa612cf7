// EmoticonSerializableContainer: emoticon assets by key (a picture and the
// animation controller that plays it), set in the scene data and read by the
// downloaded code.
//
// The key map is built once (CheckAndInit), when the container is created or by
// the first EmoDictionary() before that. Bad entries are reported once at warning
// level and left out: "<node> entity missing key!" and "<node> duplicated entity
// <key>!" (the first entry stays). An emoticon without picture or animation is
// accepted. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::MVC {

struct Emoticon {
  std::string key;
  std::shared_ptr<kt::Sprite> texture;  // scene data: the picture's name
  std::string anim;                     // name of the animation controller asset
};

class EmoticonSerializableContainer : public kt::Component {
 public:
  EmoticonSerializableContainer() = default;
  // A copy gets its own entries and builds its map again when it is created.
  EmoticonSerializableContainer(const EmoticonSerializableContainer& o);

  std::vector<std::shared_ptr<Emoticon>> m_Entities;

  // The map as built so far: these do not build it.
  std::vector<std::string> Keys() const;
  std::vector<std::shared_ptr<Emoticon>> Values() const;
  // The entry under `key`; a missing key throws kt::ArgumentError.
  const std::shared_ptr<Emoticon>& operator[](const std::string& key) const;
  void Set(const std::string& key, std::shared_ptr<Emoticon> emoticon);

  // Builds the map if needed and returns it.
  const std::map<std::string, std::shared_ptr<Emoticon>>& EmoDictionary();

  void CheckAndInit();

 protected:
  void Awake() override;

 private:
  std::map<std::string, std::shared_ptr<Emoticon>> m_Map;
  bool _isInited = false;
};

}  // namespace Frameworks::MVC
#pragma GCC visibility pop
