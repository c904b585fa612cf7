// Clipboard and vibration stand-ins.
#include <gtest/gtest.h>

#include "platform/device/device.h"
#include "platform/engine/log.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

class DeviceTest : public test::EngineTest {
 protected:
  // Clipboard and Vibration are used through static calls, so their state outlives a test. Without
  // these resets the expected counts and the first clipboard read would depend on which tests ran
  // before.
  void SetUp() override {
    EngineTest::SetUp();
    Clipboard::ResetForTests();
    Vibration::ResetForTests();
  }
};

TEST_F(DeviceTest, ClipboardKeepsTheLastText) {
  EXPECT_EQ(Clipboard::GetText(), "");
  Clipboard::SetText("first");
  Clipboard::SetText("zweite ü");
  EXPECT_EQ(Clipboard::GetText(), "zweite ü");
}

TEST_F(DeviceTest, VibrationIsRecordedAndLogged) {
  LogCapture log;
  Vibration::Vibrate();
  Step(0.5);
  Vibration::Vibrate();
  EXPECT_EQ(Vibration::Count(), 2);
  ASSERT_EQ(Vibration::History().size(), 2u);
  EXPECT_DOUBLE_EQ(Vibration::History()[1] - Vibration::History()[0], 0.5);
  EXPECT_EQ(log.Count("Device: vibrate"), 2);
}

TEST_F(DeviceTest, VibrationHistoryKeepsOnlyTheLatest) {
  LogCapture log;
  const int total = static_cast<int>(Vibration::kHistoryLimit) + 50;
  for (int i = 0; i < total; ++i) {
    Vibration::Vibrate();
    Step(0.25);
  }
  EXPECT_EQ(Vibration::Count(), total);
  ASSERT_EQ(Vibration::History().size(), Vibration::kHistoryLimit);
  // Call i happens at i * 0.25 s, so with 50 entries dropped the first one left is from 12.5 s.
  EXPECT_DOUBLE_EQ(Vibration::History().front(), 50 * 0.25);  // the oldest went first
  // The last Step comes after the last vibration, hence total - 1.
  EXPECT_DOUBLE_EQ(Vibration::History().back(), (total - 1) * 0.25);
}

}  // namespace
}  // namespace kt
