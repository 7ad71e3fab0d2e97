/*
 * Drives the permission and capability banners through state changes, then checks their rendering
 * against stored snapshots, their margins and how their button reacts. Each test builds a banner
 * with a palette and a fixed width so the snapshot stays reproducible. It then feeds in a state
 * built by permissionBannerState from a permission snapshot, the requirements and a requesting
 * flag, and inspects the banner's child widgets.
 */
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/PermissionBanners.hpp"
#include "KestovyUI/Views/PillButton.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "Support/UISnapshot.hpp"

#include <QLayout>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// One virtual clock is shared by every banner here, and no test advances it, so anything the
// banners time stays still across snapshots.
host::VirtualClock frozenClock;

TEST(BannerWidgets, PermissionBannerListsRowsAndActsOncePerClick) {
    PermissionSetupBanner banner(frozenClock, BannerStyle::menu);
    banner.setPalette(Palette::light());
    // A fixed width of 288 keeps wrapping, and so the snapshot image, identical from run to run.
    banner.setFixedWidth(288);
    int calls = 0;
    // The action only counts calls, so the test can show that one click gives one call and a
    // disabled button adds none.
    banner.setAction([&] { ++calls; });
    AppPermissionSnapshot snapshot{MicrophonePermissionStatus::granted, SpeechRecognitionPermissionStatus::denied,
                                   SystemAudioCapturePermissionStatus::undetermined};
    // The final false is the requesting flag; passing true with the same snapshot below gives the
    // requesting state.
    banner.setState(permissionBannerState(snapshot, AppPermissionRequirements::all(), false));
    test::expectSnapshot(banner, "permission-banner-menu");
    // The menu style pads 10 on the left; the library style is checked below for a top padding of
    // 12.
    EXPECT_EQ(banner.layout()->contentsMargins().left(), 10);

    banner.button()->click();
    EXPECT_EQ(calls, 1);

    // Requesting: spinner, "確認中", no click gets through.
    banner.setState(permissionBannerState(snapshot, AppPermissionRequirements::all(), true));
    EXPECT_FALSE(banner.button()->isEnabled());
    EXPECT_TRUE(banner.button()->showsSpinner());
    banner.button()->click();
    EXPECT_EQ(calls, 1);
    test::expectSnapshot(banner, "permission-banner-requesting");
}

// Without a sound system the banner names it and offers no button; once the library
// loads again (a later state) the permission banner comes back whole.
TEST(BannerWidgets, PermissionBannerNamesAnUnavailableSoundSystemWithoutAButton) {
    PermissionSetupBanner banner(frozenClock, BannerStyle::menu);
    banner.setPalette(Palette::light());
    banner.setFixedWidth(288);
    AppPermissionSnapshot snapshot{MicrophonePermissionStatus::denied, SpeechRecognitionPermissionStatus::authorized,
                                   SystemAudioCapturePermissionStatus::ready,
                                   "libpulse could not be loaded: /x/libpulse.so.0 is cut short"};
    banner.setState(permissionBannerState(snapshot, AppPermissionRequirements::all(), false));
    test::expectSnapshot(banner, "permission-banner-sound-system");
    EXPECT_EQ(banner.titleLabel()->text().toStdString(), "サウンドシステムを利用できません");
    EXPECT_TRUE(banner.button()->isHidden());

    // Clearing the sound-system message and rebuilding the state must restore the normal title and
    // bring the hidden button back.
    snapshot.soundSystemUnavailable.reset();
    banner.setState(permissionBannerState(snapshot, AppPermissionRequirements::all(), false));
    EXPECT_EQ(banner.titleLabel()->text().toStdString(), permissionBannerTitle);
    EXPECT_FALSE(banner.button()->isHidden());
    EXPECT_EQ(banner.button()->accessibleName().toStdString(), "設定を開く");
}

TEST(BannerWidgets, LibraryStylePadsMoreAndCapabilityBannerWrapsItsMessage) {
    PermissionSetupBanner library(frozenClock, BannerStyle::library);
    // The braced snapshot sets only the microphone and leaves the other two statuses at their
    // defaults.
    library.setState(permissionBannerState({MicrophonePermissionStatus::denied, {}, {}}, {true, false, false}, false));
    EXPECT_EQ(library.layout()->contentsMargins().top(), 12);

    CapabilityLimitationBanner banner(BannerStyle::menu);
    banner.setPalette(Palette::dark());
    banner.setFixedWidth(288);
    const std::string message =
        "文字起こしには音声認識エンジンが必要です。<i>エンジン</i>をインストールすると、録音の文字起こしと要約が使えるようになります。";
    banner.setHeader(transcriptionUnavailableTitle, message, transcriptionUnavailableSymbol);
    test::expectSnapshot(banner, "capability-banner-dark");
    EXPECT_EQ(banner.messageLabel()->text().toStdString(), message);  // markup shown as it is
    // A height above two text lines shows that the message wraps inside the 288 width rather than
    // being cut to one line.
    EXPECT_GT(banner.messageLabel()->height(), 2 * banner.messageLabel()->fontMetrics().height());
    EXPECT_EQ(banner.width(), 288);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
