// Navigator: scene loads by build number.
#include "services/navigator.h"

#include "platform/engine/component_type.h"
#include "platform/engine/scene.h"

namespace Kelto {

void Navigator::NavigateTo(int level) { kt::SceneManager::LoadScene(level, kt::LoadSceneMode::Single); }

KT_COMPONENT_FIELDS(Navigator) { t.Name("Navigator"); }

}  // namespace Kelto
