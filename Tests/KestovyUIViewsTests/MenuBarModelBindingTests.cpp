#include "KestovyUIModelTests/AppModelFixture.hpp"
#include "KestovyUI/Model/MenuBarModelInputs.hpp"
#include "KestovyUI/Views/LevelStrip.hpp"
#include "KestovyUI/Views/MenuBarModelBinding.hpp"
#include "KestovyUI/Views/MenuBarView.hpp"
#include "KestovyUI/Views/PillButton.hpp"

#include <QTest>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// The popover over a real application model: a click starts one capture, and what
// the model then publishes (its state, its levels) reaches the widgets.
TEST(MenuBarModelBinding, ClickStartsOneCaptureAndThePopoverFollows) {
    test::AppModelFixture fixture;
    auto& model = fixture.make();
    AppModelMenuBarActions actions(model, {});
    host::VirtualClock clock;
    MenuBarView view(actions, clock);
    MenuBarModelBinding binding(view, model);
    ASSERT_NE(view.state(), nullptr);
    EXPECT_EQ(view.primaryButton()->text(), QString::fromUtf8("録音を開始"));

    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);
    fixture.settle([&] { return model.isRecording(); });
    EXPECT_EQ(fixture.lastController()->starts, 1);
    EXPECT_EQ(view.primaryButton()->text(), QString::fromUtf8("録音を停止"));
    EXPECT_TRUE(view.levelStrip()->isVisibleTo(&view));
    EXPECT_EQ(view.levelStrip()->bars().size(), LiveWaveformSnapshot::barCount);

    QTest::mouseClick(view.primaryButton(), Qt::LeftButton);
    fixture.settle([&] { return !model.isStoppingRecording() && !model.isRecording(); });
    EXPECT_EQ(fixture.lastController()->stops, 1);
    EXPECT_EQ(view.primaryButton()->text(), QString::fromUtf8("録音を開始"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
