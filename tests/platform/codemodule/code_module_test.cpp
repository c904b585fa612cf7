// Class lookup, argument matching, invocation and module loading of the
// code-module runtime. Classes are registered into the test binary's own
// registry with the SDK templates; loading real modules is covered by the
// codehost end-to-end tests.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "codehost/sdk/game_module.h"
#include "platform/engine/game_object.h"
#include "support/engine_fixture.h"

namespace probe {

// These types give the matcher a small hierarchy: Dog is an Animal, and both derive from
// SharedObject so that they can travel in a Value as shared objects.
struct Animal : kt::SharedObject {};
struct Dog : Animal {};
struct Mixin {
  virtual ~Mixin() = default;
};
struct Hidden {};
// Combines a public chain, a second public base and a private one, so the base class test can tell
// accessible bases from hidden ones.
struct Both : Dog, Mixin, private Hidden {};

class Probe {
 public:
  // Records which overload really ran, in call order. The invocation test reads it back from the
  // instance, as most of these methods return nothing.
  std::vector<std::string> calls;

  void Node(kt::Transform*) { calls.push_back("Node"); }
  void Pick(kt::Transform*) { calls.push_back("Pick(Transform)"); }
  void Pick(kt::RectTransform*) { calls.push_back("Pick(RectTransform)"); }
  void Any(kt::Value) { calls.push_back("Any(object)"); }
  void Any(kt::Transform*) { calls.push_back("Any(Transform)"); }
  // With two dogs, each overload is the closer match for one argument and the looser match for the
  // other, so neither wins.
  void Cross(Animal*, Dog*) {}
  void Cross(Dog*, Animal*) {}
  std::int32_t Add(std::int32_t a, std::int32_t b) { return a + b; }
  std::string Echo(const std::string& s) const { return "<" + s + ">"; }
  std::int32_t Count(const kt::ValueArray& items) { return static_cast<std::int32_t>(items.size()); }
  void Pet(std::shared_ptr<Animal> a) { calls.push_back(a ? "Pet(animal)" : "Pet(null)"); }
  void Fail() { throw std::out_of_range("inside the module"); }
  static std::string Version() { return "v1"; }

 private:
  // Lets the registration block below take the address of the private Secret; without it,
  // &P::Secret would not compile there.
  KT_REGISTRATION_ACCESS
  void Secret() { calls.push_back("Secret"); }
};

class NoDefault {
 public:
  // Declaring this constructor suppresses the implicit default one, so the class can be registered
  // and looked up but not created by the runtime.
  explicit NoDefault(int) {}
  void Go() {}
};

}  // namespace probe

// Overloaded names need the signature spelled out, since &P::Pick alone does not say which
// function is meant. Each overload is registered under the same name and left for the lookup to
// choose from. Secret is marked non-public, which hides it from lookups with the default scope.
KT_CLASS(probe::Probe, "Probe.Probe") {
  using P = probe::Probe;
  c.Method("Node", &P::Node)
      .Method<void(kt::Transform*)>("Pick", &P::Pick)
      .Method<void(kt::RectTransform*)>("Pick", &P::Pick)
      .Method<void(kt::Value)>("Any", &P::Any)
      .Method<void(kt::Transform*)>("Any", &P::Any)
      .Method<void(probe::Animal*, probe::Dog*)>("Cross", &P::Cross)
      .Method<void(probe::Dog*, probe::Animal*)>("Cross", &P::Cross)
      .Method("Add", &P::Add)
      .Method("Echo", &P::Echo)
      .Method("Count", &P::Count)
      .Method("Pet", &P::Pet)
      .Method("Fail", &P::Fail)
      .StaticMethod("Version", &P::Version)
      .NonPublicMethod("Secret", &P::Secret);
}

KT_CLASS(probe::NoDefault, "Probe.NoDefault") { c.Method("Go", &probe::NoDefault::Go); }

namespace {

using kt::Value;
using kt::ValueArray;

class CodeModuleTest : public kt::test::EngineTest {
 protected:
  // Needs the Probe.Probe registration above, because the pointer from GetType is dereferenced
  // directly. The test of class lookup asserts that it is there.
  const kt::CodeType& Probe() { return *kt::sdk::ThisModule().GetType("Probe.Probe"); }
  // The signature the lookup picks, "" for none, "ambiguous" when it throws.
  std::string Picked(const std::string& name, const ValueArray& args,
                     kt::MethodScope scope = kt::MethodScope::PublicOnly) {
    try {
      const kt::CodeMethod* m = Probe().GetMethod(name, args, scope);
      return m ? m->Signature() : "";
    } catch (const kt::AmbiguousMatchError&) {
      return "ambiguous";
    }
  }
};

// A match needs the whole name with its exact case: neither a lower-case prefix nor the bare class
// name finds anything, and a failed lookup returns null instead of throwing.
TEST_F(CodeModuleTest, LooksUpClassesByExactFullName) {
  const auto& module = kt::sdk::ThisModule();
  ASSERT_NE(module.GetType("Probe.Probe"), nullptr);
  EXPECT_EQ(module.GetType("Probe.Probe")->FullName(), "Probe.Probe");
  EXPECT_EQ(module.GetType("probe.Probe"), nullptr);
  EXPECT_EQ(module.GetType("Probe"), nullptr);
  EXPECT_EQ(module.GetType(""), nullptr);
}

TEST_F(CodeModuleTest, MatchesArgumentsByRunTimeType) {
  auto* node = kt::GameObject::Create("plain")->transform();
  auto* rect = kt::GameObject::CreateUI("rect")->transform();
  auto dog = Value::MakeShared<probe::Dog>();
  auto animal = Value::MakeShared<probe::Animal>();
  struct Case {
    std::string name;
    ValueArray args;
    std::string picked;
  };
  // The closest fitting overload wins: rect fits both Pick overloads and gets the RectTransform
  // one, while node fits only the Transform one. Numbers must have the exact type, so a 64-bit 1
  // or a 1.0 does not fit an int parameter. Argument count must match too. An array passed as one
  // argument is wrapped in a second pair of braces, as in the Count row.
  const std::vector<Case> cases = {
      {"Node", {rect}, "void Node(kt.Transform)"},
      {"Node", {nullptr}, ""},  // null is the general object type: no class takes it
      {"Node", {"text"}, ""},
      {"Node", {}, ""},
      {"Node", {node, node}, ""},
      {"Pick", {rect}, "void Pick(kt.RectTransform)"},
      {"Pick", {node}, "void Pick(kt.Transform)"},
      {"Pick", {nullptr}, ""},
      {"Any", {nullptr}, "void Any(object)"},
      {"Any", {3}, "void Any(object)"},
      {"Cross", {dog, dog}, "ambiguous"},
      {"Cross", {animal, dog}, "void Cross(probe.Animal, probe.Dog)"},
      {"Add", {1, 2}, "int Add(int, int)"},
      {"Add", {std::int64_t{1}, 2}, ""},
      {"Add", {1.0, 2}, ""},
      {"Echo", {nullptr}, ""},
      {"Count", {nullptr}, ""},
      {"Count", {ValueArray{1, 2}}, "int Count(object[])"},
      {"Pet", {dog}, "void Pet(probe.Animal)"},
      {"Pet", {node}, ""},
      {"Version", {}, "static string Version()"},
      {"Secret", {}, ""},
      {"Missing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Picked(c.name, c.args), c.picked) << c.name;
  // The same name gave no match in the table; only the wider scope reveals it.
  EXPECT_EQ(Picked("Secret", {}, kt::MethodScope::All), "void Secret()");
}

TEST_F(CodeModuleTest, MatchesParameterTypesForTheWidenedLookup) {
  const std::vector<const std::type_info*> rect{&typeid(kt::RectTransform)};
  // A null entry stands for the general object type, the same role that a null argument plays in
  // lookup by values.
  const std::vector<const std::type_info*> general{nullptr};
  const std::vector<const std::type_info*> ints{&typeid(std::int32_t), &typeid(std::int32_t)};
  EXPECT_NE(Probe().GetMethodByTypes("Node", rect), nullptr);
  EXPECT_EQ(Probe().GetMethodByTypes("Node", general), nullptr);  // object is no Transform
  EXPECT_EQ(Probe().GetMethodByTypes("Any", general)->Signature(), "void Any(object)");
  EXPECT_NE(Probe().GetMethodByTypes("Add", ints), nullptr);
  EXPECT_EQ(Probe().GetMethodByTypes("Secret", {}), nullptr);
  EXPECT_NE(Probe().GetMethodByTypes("Secret", {}, kt::MethodScope::All), nullptr);
}

TEST_F(CodeModuleTest, InvokesWithConvertedArgumentsAndResults) {
  // Every call below runs on this one instance, so the calls list at the end covers the whole
  // test.
  Value self = Probe().CreateInstance();
  ASSERT_NE(self.As<probe::Probe>(), nullptr);
  auto* rect = kt::GameObject::CreateUI("rect")->transform();
  auto dog = Value::MakeShared<probe::Dog>();

  EXPECT_EQ(Probe().GetMethod("Add", {2, 3})->Invoke(self, {2, 3}), Value(5));
  EXPECT_EQ(Probe().GetMethod("Echo", {"x"})->Invoke(self, {"x"}), Value("<x>"));
  // Found by type, a method may still be passed null for a reference parameter.
  EXPECT_EQ(Probe().GetMethod("Echo", {"x"})->Invoke(self, {nullptr}), Value("<>"));
  // Null becomes an empty array here, just as it became an empty string for Echo. The inner Value
  // makes the empty array a single argument and not the argument list itself.
  EXPECT_EQ(Probe().GetMethod("Count", {Value(ValueArray{})})->Invoke(self, {nullptr}), Value(0));
  // A static method needs no receiver, so an empty Value is accepted in its place.
  EXPECT_EQ(Probe().GetMethod("Version", {})->Invoke(Value(), {}), Value("v1"));
  // A void method yields a null Value.
  EXPECT_TRUE(Probe().GetMethod("Pick", {rect})->Invoke(self, {rect}).IsNull());
  // The method is found with a dog but invoked with null, which arrives as an empty shared pointer
  // and is recorded as "Pet(null)".
  Probe().GetMethod("Pet", {dog})->Invoke(self, {nullptr});
  Probe().GetMethod("Secret", {}, kt::MethodScope::All)->Invoke(self, {});
  EXPECT_EQ(self.As<probe::Probe>()->calls,
            (std::vector<std::string>{"Pick(RectTransform)", "Pet(null)", "Secret"}));
}

TEST_F(CodeModuleTest, InvocationErrorsReachTheCaller) {
  Value self = Probe().CreateInstance();
  // The method is looked up with fitting arguments once, then invoked with others. Invoke
  // therefore has to check count and types itself and cannot rely on the lookup.
  const kt::CodeMethod* add = Probe().GetMethod("Add", {1, 2});
  EXPECT_THROW(add->Invoke(self, {1}), kt::ArgumentError);
  EXPECT_THROW(add->Invoke(self, {1, "two"}), kt::ArgumentError);
  EXPECT_THROW(add->Invoke(Value(), {1, 2}), kt::NullReferenceError);
  // A receiver of the wrong class is reported in the same way as a missing one.
  EXPECT_THROW(add->Invoke(Value::MakeShared<probe::Dog>(), {1, 2}), kt::NullReferenceError);
  // What the method throws passes through Invoke with its own type, so callers can catch it as if
  // they had called the method directly.
  EXPECT_THROW(Probe().GetMethod("Fail", {})->Invoke(self, {}), std::out_of_range);
}

TEST_F(CodeModuleTest, ClassWithoutParameterlessConstructorCannotBeInstantiated) {
  const kt::CodeType* type = kt::sdk::ThisModule().GetType("Probe.NoDefault");
  ASSERT_NE(type, nullptr);
  EXPECT_FALSE(type->HasDefaultConstructor());
  EXPECT_THROW(type->CreateInstance(), kt::MissingMethodError);
  // Lookup still works on a class that cannot be instantiated.
  EXPECT_NE(type->GetMethod("Go", {}), nullptr);
}

TEST(CodeModuleTypes, BaseClassRelationsFollowPublicInheritance) {
  EXPECT_TRUE(kt::IsSameOrBaseOf(typeid(probe::Dog), typeid(probe::Dog)));
  EXPECT_TRUE(kt::IsSameOrBaseOf(typeid(probe::Animal), typeid(probe::Both)));
  // The relation holds across several levels: Both, Dog, Animal, SharedObject.
  EXPECT_TRUE(kt::IsSameOrBaseOf(typeid(kt::SharedObject), typeid(probe::Both)));
  EXPECT_TRUE(kt::IsSameOrBaseOf(typeid(probe::Mixin), typeid(probe::Both)));
  // A private base does not count, since code outside the class could not convert to it either.
  EXPECT_FALSE(kt::IsSameOrBaseOf(typeid(probe::Hidden), typeid(probe::Both)));
  EXPECT_FALSE(kt::IsSameOrBaseOf(typeid(probe::Dog), typeid(probe::Animal)));
  EXPECT_TRUE(kt::IsSameOrBaseOf(typeid(kt::Component), typeid(kt::RectTransform)));
}

TEST(CodeModuleTypes, ModuleRecordsDuplicateClassesAndNamesItself) {
  kt::CodeModule module;
  module.SetIdentity("Orvik.Example", "1.2.0");
  module.AddType(std::make_unique<kt::CodeType>("A.B", typeid(int), nullptr));
  // The second class has another C++ type but the same name. It is dropped and noted as a
  // registration error instead of throwing, so the type count stays at 1.
  module.AddType(std::make_unique<kt::CodeType>("A.B", typeid(long), nullptr));
  EXPECT_EQ(module.FullName(), "Orvik.Example, Version=1.2.0");
  EXPECT_EQ(module.Types().size(), 1u);
  EXPECT_EQ(module.RegistrationErrors(), std::vector<std::string>{"class A.B registered twice"});
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error; the size assertion in the
  // test below catches that case.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string LoadError(const std::vector<std::uint8_t>& bytes) {
  try {
    kt::CodeRuntime::Load(bytes, "CodeLib.dll.file");
    // Returned as plain text so that an unexpected success shows up as a readable mismatch.
    // Exceptions of other types are not caught and fail the test.
    return "loaded";
  } catch (const kt::BadImageFormatError& e) {
    return e.what();
  }
}

TEST(CodeRuntime, RefusesImagesThatAreNotGameModules) {
  EXPECT_EQ(LoadError({}), "CodeLib.dll.file is not a loadable library (no ELF header)");
  std::string text = "this is a text file, not a library, but it is long enough to have a header";
  EXPECT_EQ(LoadError({text.begin(), text.end()}), "CodeLib.dll.file is not a loadable library (no ELF header)");

  auto plain = ReadFile(KT_NOT_A_MODULE);
  ASSERT_GT(plain.size(), 64u);
  // No ABI stamp: refused before the dynamic linker runs any of it.
  const std::string shell = kt::ShellAbiStamp();  // "ktshell 1.1.0 abi <hex>"
  const size_t abi = shell.find(" abi ");
  EXPECT_EQ(LoadError(plain), "CodeLib.dll.file carries no ABI stamp: it was not built with kt_add_game_module against "
                              "this SDK; this player is " + shell.substr(8, abi - 8) + " (abi " + shell.substr(abi + 5) + ")");

  // An ELF header over garbage: the dynamic linker's reason, named by the label.
  auto damaged = plain;
  damaged.resize(200);
  const std::string error = LoadError(damaged);
  EXPECT_TRUE(error.starts_with("could not load CodeLib.dll.file: CodeLib.dll.file")) << error;
  EXPECT_EQ(error.find("/proc/self/fd"), std::string::npos) << error;
}

TEST(CodeRuntime, MetadataStepAnswersOk) {
  // Three arbitrary bytes are enough for "OK"; only an empty image gets a different answer.
  const std::vector<std::uint8_t> image{1, 2, 3};
  EXPECT_EQ(kt::ToString(kt::CodeRuntime::LoadSupplementaryMetadata(image, kt::MetadataMode::SuperSet)), "OK");
  EXPECT_EQ(kt::ToString(kt::CodeRuntime::LoadSupplementaryMetadata({}, kt::MetadataMode::SuperSet)), "EmptyImage");
}

}  // namespace
