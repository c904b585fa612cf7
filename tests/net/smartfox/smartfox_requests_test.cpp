// Request shapes, their factories and builders, and the three Send checks.
#include "net/smartfox/smartfox_requests.h"

#include <gtest/gtest.h>

#include "net/smartfox/sfs_interface.h"

namespace SmartFox {
namespace {

using V1X::SmartFox1XRequest;
using V2X::SmartFox2XRequest;

TEST(SmartFoxRequests, VersionOneFactoriesAndBuilders) {
  // One row per wire format, so the three factories go through the same checks and differ only in
  // the type name.
  struct Case {
    std::shared_ptr<SmartFox1XRequest> request;
    const char* type;
  } cases[] = {{SmartFox1XRequest::AsObject("xt", "cmd", nullptr), "xml"},
               {SmartFox1XRequest::AsJson("xt", "cmd", nullptr), "json"},
               {SmartFox1XRequest::AsString("xt", "cmd"), "str"}};
  for (auto& c : cases) {
    EXPECT_EQ(c.request->DataType(), c.type);
    EXPECT_EQ(c.request->XtExtensionName(), "xt");
    EXPECT_EQ(c.request->Data(), SmartFox1XRequest::SAMPLE_DATA) << "built without data: the shared table";
    EXPECT_FALSE(c.request->RoomId().has_value());
  }
  auto own = std::make_shared<nlohmann::json>(nlohmann::json{{"bet", 5}});
  auto r = SmartFox1XRequest::AsJson("xt", "a", own);
  EXPECT_EQ(r->WithCommand("b")->ToRoom(7), r);  // builders chain on the same request
  // The command given to the factory was "a"; the builder replaced it in place.
  EXPECT_EQ(r->Command(), "b");
  EXPECT_EQ(r->RoomId(), 7);
  // Compares pointers: the request holds the caller's table itself and not a copy.
  EXPECT_EQ(r->Data(), own);
}

TEST(SmartFoxRequests, TwoXFactoriesShareTheEmptyObject) {
  auto a = SmartFox2XRequest::Create("cmd");
  auto b = SmartFox2XRequest::Create("cmd", nullptr);
  EXPECT_EQ(a->Data(), SmartFox2XRequest::EMPTY_DATA);
  // A null argument is replaced by the shared empty object. Both requests point to the same one,
  // so writing to it through one request would show in the other.
  EXPECT_EQ(b->Data(), a->Data());
  EXPECT_FALSE(a->UseUDP());
  EXPECT_EQ(a->ToRoom(3)->AsUDP(true), a);
  EXPECT_TRUE(a->UseUDP());
  EXPECT_EQ(a->RoomId(), 3);
}

// A game's own request class that drops its data.
class NoData2X : public SmartFox2XRequest {
 public:
  // The base constructor puts the shared empty object in place of null, so the data has to be
  // removed afterwards to get a request without any.
  NoData2X() : SmartFox2XRequest("x", nullptr) { SetData(nullptr); }
};
class Derived2X : public SmartFox2XRequest {
 public:
  // Passes null too but keeps the replacement, and so counts as a request with data.
  Derived2X() : SmartFox2XRequest("x", nullptr) {}
};

// Runs the check for the chosen version and turns the result into text. The prefix tells which
// exception type came; an exception of another type is not caught and fails the test.
std::string ErrorOf(const RequestPtr& r, bool want_1x) {
  try {
    if (want_1x)
      ValidateRequest<SmartFox1XRequest>(r);
    else
      ValidateRequest<SmartFox2XRequest>(r);
  } catch (const kt::NullReferenceError& e) {
    return std::string("null: ") + e.what();
  } catch (const kt::ArgumentError& e) {
    return std::string("argument: ") + e.what();
  }
  return "passed";
}

TEST(SmartFoxRequests, SendChecksInOrder) {
  EXPECT_EQ(ErrorOf(nullptr, true), "null: The request can not be null.");
  EXPECT_EQ(ErrorOf(SmartFox2XRequest::Create("x"), true),
            "argument: The request invalid type must SmartFox1XRequest but SmartFox2XRequest.");
  EXPECT_EQ(ErrorOf(SmartFox1XRequest::AsObject("xt", "c"), false),
            "argument: The request invalid type must SmartFox2XRequest but SmartFox1XRequest.");
  // This request fails two checks, wrong type and no data. The type error is the one reported, so
  // the type is looked at first, and the message names the actual class.
  EXPECT_EQ(ErrorOf(std::make_shared<NoData2X>(), true),
            "argument: The request invalid type must SmartFox1XRequest but NoData2X.");
  EXPECT_EQ(ErrorOf(std::make_shared<NoData2X>(), false), "null: The request data can not be null.");
  // A game's own subclass is accepted; the type need not match exactly.
  EXPECT_EQ(ErrorOf(std::make_shared<Derived2X>(), false), "passed");
}

TEST(SmartFoxRequests, InterfaceNames) {
  EXPECT_EQ(ToString(SFSInterface::SFS1X), "SFS1X");
  EXPECT_EQ(ToString(SFSInterface::SFS2X), "SFS2X");
  // A value outside the enum is printed as its number, so a log line can still name it.
  EXPECT_EQ(ToString(static_cast<SFSInterface>(7)), "7");
}

}  // namespace
}  // namespace SmartFox
