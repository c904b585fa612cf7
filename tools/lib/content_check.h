// What the player will need of a content folder, checked by `kt publish` before
// anything is written, so that a mistake is a refusal naming the file and the
// field rather than a player that stops on a device:
//  - content.json holds only the keys the publisher reads (a misspelt key is an
//    error, not a silent default);
//  - scene documents have the shape the scene reader takes, every component
//    type is registered (by the shell or by the game module), every field is one
//    of its type's fields, every {"ref": id} names an object of the same
//    document, and every class name (scriptName, m_ScriptName) is a class of
//    the game module.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt {
class CodeModule;
}

namespace kt::tools {

// The keys content.json, its bundle entries and its "app" record may hold.
extern const std::set<std::string> kContentKeys;
extern const std::set<std::string> kBundleKeys;
extern const std::set<std::string> kAppKeys;

// Problems of one scene document, each "<file>: <json path>: <what>" (empty:
// none). `module` may be null: class names are then not checked.
std::vector<std::string> CheckSceneDocument(const std::string& file, const nlohmann::json& doc, const CodeModule* module);

// Loads the built game module into this process once (its component types
// join the registry, its classes become known); throws std::runtime_error with
// the loader's reason when it does not load.
std::shared_ptr<const CodeModule> LoadModuleForChecks(const std::filesystem::path& module);

}  // namespace kt::tools
