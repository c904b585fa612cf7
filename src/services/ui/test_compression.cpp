/*
 * Defines the destructor and registers the component's name without any fields.
 */
#include "services/ui/test_compression.h"

#include "platform/engine/component_type.h"

namespace Kelto::UI {

TestCompression::~TestCompression() = default;

KT_COMPONENT_FIELDS(TestCompression) { t.Name("TestCompression"); }

}  // namespace Kelto::UI
