/*
 * Checks the settings help widgets. The first test covers a label row whose help button opens a
 * popover. The popover is created on the first press, kept open by a second press, and reused
 * after it is dismissed. The second test covers notice banners: each kind picks its own symbol and
 * tint, every banner spans the row, and a long message wraps under its title. Snapshots record
 * each layout in the light palette.
 */
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/SettingsHelpControls.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolView.hpp"
#include "Support/UISnapshot.hpp"

#include <QApplication>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// The same text is used to build the row and to check the popover, so any change to the help copy
// only needs to be made here.
const std::string temperatureHelp =
    "AIの出力の揺らぎを調整します。校正では一貫性を優先するため、通常は0.1前後の低い値がおすすめです。";

TEST(SettingsHelpWidgets, HelpButtonOpensOneFixedWidthPopoverThatOnlyDismissalCloses) {
    QWidget host;
    host.setPalette(Palette::light());
    auto* layout = new QVBoxLayout(&host);
    auto* row = new SettingsLabelWithHelp("温度", "温度", temperatureHelp, &host);
    layout->addWidget(row);
    host.resize(320, 60);
    host.show();
    test::expectSnapshot(host, "settings-label-with-help");

    SettingsHelpButton* button = row->helpButton();
    EXPECT_EQ(button->accessibleName().toStdString(), "温度のヘルプ");
    // No popover exists before the first press, which shows it is created lazily.
    EXPECT_EQ(button->popover(), nullptr);

    button->click();
    SettingsHelpPopover* popover = button->popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(button->isPresented());
    EXPECT_TRUE(popover->isVisible());
    // The width is a fixed 308 px, whatever the length of the message.
    EXPECT_EQ(popover->width(), 280 + 2 * 14);
    EXPECT_EQ(popover->titleLabel()->text().toStdString(), "温度");
    EXPECT_EQ(popover->messageLabel()->text().toStdString(), temperatureHelp);
    // The long help wraps inside the column, growing the popover in height.
    EXPECT_GT(popover->messageLabel()->height(), popover->messageLabel()->fontMetrics().height() * 3 / 2);
    EXPECT_EQ(popover->messageLabel()->palette().color(QPalette::WindowText),
              Palette::color(ColorRole::secondary, Palette::light()));
    test::expectSnapshot(*popover, "settings-help-popover");

    // A second press while open does not toggle it shut.
    button->click();
    EXPECT_TRUE(popover->isVisible());

    popover->close();
    EXPECT_FALSE(button->isPresented());
    button->click();
    // After a dismissal the next press shows the same popover object again, rather than building a
    // new one.
    EXPECT_EQ(button->popover(), popover);
    EXPECT_TRUE(button->isPresented());
    popover->close();
}

TEST(SettingsHelpWidgets, NoticeBannerTintsByKindSpansItsRowAndWrapsUnderTheTitle) {
    QWidget host;
    host.setPalette(Palette::light());
    auto* layout = new QVBoxLayout(&host);
    auto* info = new ProofreadingSettingsNoticeBanner(&host);
    info->setNotice({ProofreadingSettingsNotice::Kind::info, "確認中", "短い"});
    auto* success = new ProofreadingSettingsNoticeBanner(&host);
    success->setNotice({ProofreadingSettingsNotice::Kind::success, "保存しました", "APIキーをキーリングへ保存しました。"});
    auto* failure = new ProofreadingSettingsNoticeBanner(&host);
    const std::string longMessage =
        "接続テストに失敗しました。APIキーとモデル名を確認してから、もう一度お試しください。"
        "ネットワークに接続されていない場合も失敗します。";
    failure->setNotice({ProofreadingSettingsNotice::Kind::failure, "通信できませんでした", longMessage});
    // Three kinds are added one under another, so their widths and layouts can be compared in one
    // host.
    for (auto* banner : {info, success, failure}) layout->addWidget(banner);
    host.setFixedWidth(420);
    host.show();
    test::expectSnapshot(host, "settings-notice-banners");

    EXPECT_EQ(info->symbol()->symbol(), "info.circle.fill");
    EXPECT_EQ(failure->symbol()->symbol(), "exclamationmark.triangle.fill");
    // Short texts still take the whole row.
    EXPECT_EQ(info->width(), failure->width());
    // The host is fixed at 420 px wide, so a width above 380 means even the short info banner
    // fills nearly the whole row.
    EXPECT_GT(info->width(), 380);
    // The long message wraps below the title; the icon stays level with the title.
    EXPECT_GT(failure->messageLabel()->height(), failure->messageLabel()->fontMetrics().height() * 3 / 2);
    // A larger y for the message than for the title shows the message sits below the title rather
    // than beside it.
    EXPECT_GT(failure->messageLabel()->y(), failure->titleLabel()->y());
    // A gap of 4 px or less between the icon and the title keeps the icon level with the title
    // line, even when the message wraps.
    EXPECT_LE(std::abs(failure->symbol()->y() - failure->titleLabel()->y()), 4);
    // Screen readers get the title and the message joined by a newline, as one name.
    EXPECT_EQ(failure->accessibleName().toStdString(), "通信できませんでした\n" + longMessage);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
