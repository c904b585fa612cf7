// The component types registered so far, for tools that list them (kt
// components, the publish checks). Registrations happen at start-up and when a
// game module loads; read the catalog after those.
#pragma once

#include <string>
#include <vector>

#include "platform/engine/component_type.h"
#pragma GCC visibility push(default)

namespace kt::ComponentCatalog {

// Every type scene data can create by name, sorted by name.
std::vector<const ComponentType*> Creatable();
// The other names `type` is known under, sorted.
std::vector<std::string> AliasesOf(const ComponentType& type);

}  // namespace kt::ComponentCatalog
#pragma GCC visibility pop
