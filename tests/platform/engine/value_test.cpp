#include "platform/engine/value.h"

#include <gtest/gtest.h>

#include "platform/engine/game_object.h"
#include "platform/engine/ui.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class ValueTest : public test::EngineTest {};

struct Shape : SharedObject {
  int sides = 0;
};
struct Square : Shape {
  Square() { sides = 4; }
};
struct Plain {
  int x = 7;
};

TEST_F(ValueTest, KindsFollowTheConstructedType) {
  struct Case {
    Value value;
    Value::Kind kind;
    const std::type_info* type;
  };
  const Case cases[] = {
      {Value(), Value::Kind::Null, nullptr},
      {nullptr, Value::Kind::Null, nullptr},
      {static_cast<const char*>(nullptr), Value::Kind::Null, nullptr},
      {true, Value::Kind::Bool, &typeid(bool)},
      {5, Value::Kind::Int32, &typeid(std::int32_t)},
      {static_cast<short>(5), Value::Kind::Int32, &typeid(std::int32_t)},
      {std::int64_t{5}, Value::Kind::Int64, &typeid(std::int64_t)},
      {5u, Value::Kind::Int64, &typeid(std::int64_t)},
      {1.5f, Value::Kind::Float, &typeid(float)},
      {1.5, Value::Kind::Double, &typeid(double)},
      {"text", Value::Kind::String, &typeid(std::string)},
      {std::string("text"), Value::Kind::String, &typeid(std::string)},
      {ValueArray{}, Value::Kind::Array, &typeid(ValueArray)},
      {Value::Shared(std::shared_ptr<Plain>()), Value::Kind::Null, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.ToString());
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.RuntimeType() ? c.value.RuntimeType()->name() : "", c.type ? c.type->name() : "");
    EXPECT_EQ(c.value.IsNull(), c.type == nullptr);
  }
}

TEST_F(ValueTest, ReadersAreStrictButWiden) {
  EXPECT_EQ(Value(7).AsInt32(), 7);
  EXPECT_EQ(Value(7).AsInt64(), 7);
  EXPECT_EQ(Value(0.25f).AsDouble(), 0.25);
  EXPECT_EQ(Value(std::int64_t{1} << 40).AsNumber(), static_cast<double>(std::int64_t{1} << 40));
  EXPECT_THROW(Value(std::int64_t{7}).AsInt32(), InvalidCastError);
  EXPECT_THROW(Value(7).AsString(), InvalidCastError);
  EXPECT_THROW(Value("7").AsNumber(), InvalidCastError);
  EXPECT_THROW(Value(1.0).AsFloat(), InvalidCastError);
  EXPECT_THROW(Value().AsBool(), InvalidCastError);
  EXPECT_THROW(Value(7).AsObject(), InvalidCastError);
  EXPECT_EQ(Value().AsObject(), nullptr);
  EXPECT_TRUE(Value(3).Is<std::int32_t>());
  EXPECT_FALSE(Value(3).Is<std::int64_t>());
  EXPECT_FALSE(Value().Is<std::string>());
}

TEST_F(ValueTest, EngineObjectsReportTheirDynamicTypeAndDieWithTheObject) {
  GameObject* go = GameObject::CreateUI("ok");
  Button* button = go->AddComponent<Button>();
  Value v = button;
  EXPECT_EQ(*v.RuntimeType(), typeid(Button));
  EXPECT_EQ(v.TypeName(), "kt.Button");
  EXPECT_EQ(v.As<Selectable>(), button);
  EXPECT_EQ(v.As<Component>(), button);
  EXPECT_EQ(v.As<IPointerClickHandler>(), button);  // interfaces too
  EXPECT_EQ(v.As<Toggle>(), nullptr);
  EXPECT_EQ(v.ToString(), "ok (kt.Button)");
  EXPECT_EQ(Value(go).ToString(), "ok (kt.GameObject)");

  Value copy = v;
  Destroy(go);
  EXPECT_TRUE(copy.IsNull());
  EXPECT_EQ(copy.kind(), Value::Kind::Object);
  EXPECT_EQ(copy.RuntimeType(), nullptr);
  EXPECT_EQ(copy.As<Button>(), nullptr);
  EXPECT_EQ(copy, Value());
}

TEST_F(ValueTest, SharedObjectsMatchTheirOwnTypeAndTheirBasesWhenRooted) {
  Value sq = Value::MakeShared<Square>();
  EXPECT_EQ(*sq.RuntimeType(), typeid(Square));
  ASSERT_NE(sq.As<Shape>(), nullptr);
  EXPECT_EQ(sq.As<Shape>()->sides, 4);
  EXPECT_NE(sq.As<SharedObject>(), nullptr);
  EXPECT_TRUE(sq.Is<Square>());
  EXPECT_FALSE(sq.Is<Plain>());

  // Held through its base: the dynamic type is still found.
  Value base = Value::Shared(std::shared_ptr<Shape>(std::make_shared<Square>()));
  EXPECT_EQ(*base.RuntimeType(), typeid(Square));
  EXPECT_NE(base.As<Square>(), nullptr);

  // Classes without the root convert to their exact type only.
  Value plain = Value::MakeShared<Plain>();
  EXPECT_EQ(plain.As<Plain>()->x, 7);
  EXPECT_EQ(*plain.RuntimeType(), typeid(Plain));

  // AsShared shares ownership.
  std::weak_ptr<Shape> weak;
  {
    Value holder = Value::MakeShared<Square>();
    std::shared_ptr<Shape> kept = holder.AsShared<Shape>();
    weak = kept;
    holder = Value();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(plain.AsShared<Shape>(), nullptr);
}

TEST_F(ValueTest, ArraysShareTheirElementsLikeObjectArrays) {
  ValueArray a{1, "two", nullptr};
  ValueArray alias = a;
  ValueArray clone = a.Clone();
  alias[0] = 10;
  EXPECT_EQ(a[0], Value(10));
  EXPECT_EQ(clone[0], Value(1));
  EXPECT_TRUE(alias.SameAs(a));
  EXPECT_FALSE(clone.SameAs(a));
  EXPECT_EQ(clone, (ValueArray{1, "two", nullptr}));
  EXPECT_THROW(a[3], ArgumentError);
  EXPECT_THROW(ValueArray()[0], ArgumentError);

  // An array inside a value is the same array.
  Value boxed = a;
  EXPECT_TRUE(boxed.AsArray().SameAs(a));
  EXPECT_EQ(boxed.ToString(), "[10, two, null]");
  // Braces nest.
  EXPECT_EQ((ValueArray{a}).size(), 1u);
  EXPECT_EQ(ValueArray::OfSize(2), (ValueArray{nullptr, nullptr}));
}

TEST_F(ValueTest, EqualityIsByKindAndContent) {
  EXPECT_EQ(Value("a"), Value(std::string("a")));
  EXPECT_NE(Value(1), Value(std::int64_t{1}));
  EXPECT_NE(Value(1), Value(1.0));
  auto p = std::make_shared<Plain>();
  EXPECT_EQ(Value::Shared(p), Value::Shared(p));
  EXPECT_NE(Value::Shared(p), Value::MakeShared<Plain>());
}

template <typename A = void, typename B = void>
struct Generic {};

TEST_F(ValueTest, DisplayNamesDropAllVoidTemplateArguments) {
  EXPECT_EQ(DisplayTypeName(typeid(Generic<>), false), "Generic");
  EXPECT_EQ(DisplayTypeName(typeid(Generic<int>), false), "Generic<int, void>");
  EXPECT_EQ(DisplayTypeName(typeid(Button)), "kt.Button");
}

}  // namespace
}  // namespace kt
