// Loads the compat module with the installed library and prints what its
// Describe() answers; exit 1 with the reason otherwise.
#include <cstdio>
#include <exception>

#include "platform/codemodule/code_runtime.h"
#include "platform/io/files.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    auto module = kt::CodeRuntime::Load(kt::Files::ReadAllBytes(argv[1]));
    const kt::CodeType* type = module->GetType("Compat.Entry");
    if (!type) throw std::runtime_error("no Compat.Entry in " + module->FullName());
    const kt::Value entry = type->CreateInstance();
    const kt::CodeMethod* describe = type->GetMethod("Describe", kt::ValueArray());
    if (!describe) throw std::runtime_error("no Compat.Entry.Describe");
    std::printf("%s\n", describe->Invoke(entry, kt::ValueArray()).AsString().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compat_host: %s\n", e.what());
    return 1;
  }
}
