/*
 * Widget tests for the proofreading settings pane, built over a real ProofreadingSettingsModel.
 * The model uses a settings file in a temporary directory, an in-memory key store and a scripted
 * client. PaneFixture relays the model's change handler to whatever observer the pane subscribed
 * and runs the model's worker jobs inline. settle() drains the manual main executor, then Qt
 * events; each test calls it after an action so results reach the widgets. The tests cover the API
 * key flow, profile edits and their limits, reset and reload, help popovers, and scrolling a test
 * result into view.
 */
#include "Host/Concurrency/ManualExecutor.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyProofreading/APIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/ProofreadingSettingsPane.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/SettingsHelpControls.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "DisabledReasonChecks.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/UISnapshot.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// Either returns a fixed "ok" response or throws an HTTP 401 error, depending on fail at the time
// of the call.
class ScriptedClient final : public ProofreadingProviderClient {
public:
    // Read on every proofread call, so a test can flip it between clicks.
    bool fail = false;
    ProofreadingProviderResponse proofread(const ProofreadingProviderRequest&, const std::string&,
                                           std::stop_token) const override {
        if (fail) throw ProofreadingProviderHTTPError(401, "bad key", std::nullopt);
        return {"ok", {}};
    }
};

struct PaneFixture {
    test::TempDirectory temp;
    host::ManualExecutor main;
    // A fixed starting time keeps stored timestamps independent of the real clock.
    host::VirtualClock clock{host::Date::fromSecondsSince1970(1'750'000'000)};
    std::shared_ptr<InMemoryAPIKeyStore> keys = std::make_shared<InMemoryAPIKeyStore>();
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::unique_ptr<ProofreadingSettingsModel> model;
    // Holds the pane's observer. The change handler checks it first, so changes made before the
    // pane subscribes are dropped.
    std::function<void()> changed;
    std::unique_ptr<ProofreadingSettingsPane> pane;

    PaneFixture() {
        ProofreadingSettingsModel::Workers workers;
        // Both worker kinds run each job at once on the calling thread, so only posts to the main
        // executor are left for settle to drain.
        workers.concurrent = [](std::function<void()> work) { work(); };
        workers.serial = [](std::function<void()> work) { work(); };
        model = std::make_unique<ProofreadingSettingsModel>(
            main, std::make_shared<ProofreadingSettingsStore>(temp.path() / "proofreading-settings.json", &clock), keys,
            client, false, workers, &clock);
        model->setChangeHandler([this] {
            if (changed) changed();
        });
        pane = std::make_unique<ProofreadingSettingsPane>(
            *model,
            [this](std::function<void()> observer) {
                changed = std::move(observer);
                // The returned subscription is empty, so the observer stays in changed until the
                // destructor clears the model's handler.
                return ModelChangeNotifier::Subscription{};
            },
            clock, QLocale(QLocale::Japanese, QLocale::Japan));
        pane->setPalette(Palette::light());
        // A fixed width keeps text wrapping and snapshots stable.
        pane->setFixedWidth(740);
        pane->show();
        settle();
    }
    // The body runs before any member is destroyed, and pane is destroyed before changed and
    // model. Clearing the handler here stops the model from reaching a destroyed pane.
    ~PaneFixture() { model->setChangeHandler({}); }
    void settle() {
        // The main executor is drained before Qt events, since its jobs may queue further Qt
        // events.
        main.runUntilIdle();
        QCoreApplication::processEvents();
    }
};

TEST(ProofreadingSettingsPaneWidget, KeyFlowTestAndSaveThenFailureThenSaveOnly) {
    PaneFixture f;
    ProofreadingSettingsPane& pane = *f.pane;
    EXPECT_EQ(pane.testButton()->text().toStdString(), "通信テスト");
    // No key stored or typed: each key button says why it is grey.
    test::expectDisabledFor(*pane.testButton(), "AI校正のAPIキーが未設定です。");
    test::expectDisabledFor(*pane.saveOnlyButton(), "保存するAPIキーが入力されていません");
    test::expectDisabledFor(*pane.deleteButton(), "保存済みのAPIキーがありません");
    EXPECT_EQ(pane.deleteButton()->accessibleName().toStdString(), "APIキーを削除");
    EXPECT_EQ(pane.keyStatusLabel()->text().toStdString(), "未設定");
    EXPECT_EQ(pane.keyField()->echoMode(), QLineEdit::Password);

    // A failure notice first, so the paste can be seen to clear it.
    f.client->fail = true;
    // A wrong key with a failing client produces a failure notice to clear later.
    pane.keyField()->setText(QStringLiteral("sk-wrong"));
    pane.testButton()->click();
    f.settle();
    EXPECT_EQ(pane.keyField()->text(), QStringLiteral("sk-wrong"));  // a failed test keeps the key
    EXPECT_TRUE(pane.noticeBanner()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.statusLineLabel()->isVisibleTo(&pane));
    test::expectSnapshot(pane, "settings-proofreading-failure");

    pane.keyField()->clear();
    // The key is typed key by key rather than set; afterwards the notice is gone and the test
    // button offers to test and save.
    QTest::keyClicks(pane.keyField(), QStringLiteral("sk-good"));
    f.settle();
    EXPECT_FALSE(pane.noticeBanner()->isVisibleTo(&pane));
    EXPECT_EQ(pane.testButton()->text().toStdString(), "テストして保存");
    EXPECT_TRUE(pane.connectionFooterLabel()->text().startsWith(QStringLiteral("「テストして保存」")));

    f.client->fail = false;
    pane.testButton()->click();
    f.settle();
    // A passing test saves the key and empties the field.
    EXPECT_TRUE(pane.keyField()->text().isEmpty());
    EXPECT_EQ(pane.keyStatusLabel()->text().toStdString(), "保存済み");
    test::expectDisabledFor(*pane.deleteButton(), {});
    test::expectDisabledFor(*pane.testButton(), {});  // tests the stored key

    pane.keyField()->setText(QStringLiteral("sk-other"));
    // Save-only stores the typed key without testing it, and also empties the field.
    pane.saveOnlyButton()->click();
    f.settle();
    EXPECT_TRUE(pane.keyField()->text().isEmpty());
    // Deleting the stored key returns the status to unset.
    pane.deleteButton()->click();
    f.settle();
    EXPECT_EQ(pane.keyStatusLabel()->text().toStdString(), "未設定");
}

TEST(ProofreadingSettingsPaneWidget, ProfileEditsProviderNumbersResetAndHelp) {
    PaneFixture f;
    ProofreadingSettingsPane& pane = *f.pane;
    pane.modelField()->setFocus();
    pane.modelField()->selectAll();
    // selectAll followed by typing replaces the whole field.
    QTest::keyClicks(pane.modelField(), QStringLiteral("my-gpt"));
    f.settle();
    EXPECT_EQ(f.model->selectedProfile().model, "my-gpt");
    EXPECT_EQ(pane.modelField()->text(), QStringLiteral("my-gpt"));  // the published save did not rewrite it

    pane.providerPicker()->setFocus();  // as a click on the picker would
    // Emitted directly, as a user's choice would be. Switching provider brings that provider's
    // model name and token default, as the expectations show.
    pane.providerPicker()->activated(1);
    f.settle();
    EXPECT_EQ(f.model->selectedProfile().provider, ProofreadingProvider::anthropic);
    EXPECT_EQ(pane.modelField()->text(), QStringLiteral("claude-sonnet-4-6"));
    EXPECT_EQ(f.model->selectedProfile().maxOutputTokens, 32768);
    EXPECT_EQ(pane.modelHintLabel()->text().toStdString(),
              "記入例: claude-sonnet-4-6。校正品質を優先し、Sonnet以上を推奨します。");

    pane.advancedToggle()->click();
    EXPECT_TRUE(pane.advancedGroup()->isVisibleTo(&pane));
    QLineEdit* tokens = pane.maxOutputTokensField();
    tokens->setFocus();
    tokens->selectAll();
    // 500 is below the limit; the model lifts it to at least 1024.
    QTest::keyClicks(tokens, QStringLiteral("500"));
    QTest::keyClick(tokens, Qt::Key_Return);
    f.settle();
    EXPECT_GE(f.model->selectedProfile().maxOutputTokens, 1024);
    QLineEdit* chunk = pane.charactersPerChunkField();
    chunk->setFocus();  // focus-out of the other field commits too
    chunk->selectAll();
    // The value is committed when focus leaves, and 100 comes back as 1000.
    QTest::keyClicks(chunk, QStringLiteral("100"));
    pane.promptEditor()->setFocus();
    f.settle();
    EXPECT_EQ(f.model->selectedProfile().maxInputCharactersPerChunk, 1000);
    EXPECT_EQ(chunk->text(), QStringLiteral("1,000"));  // the locale's grouping

    // Reset restores the numbers but keeps the chosen provider.
    pane.resetButton()->click();
    f.settle();
    const ProofreadingProfile reset = f.model->selectedProfile();
    EXPECT_DOUBLE_EQ(reset.temperature, 0.1);
    EXPECT_EQ(reset.maxOutputTokens, 32768);
    EXPECT_EQ(reset.maxInputCharactersPerChunk, 1200);
    EXPECT_EQ(reset.provider, ProofreadingProvider::anthropic);
    EXPECT_EQ(pane.temperatureLabel()->text().toStdString(), "0.1");
    test::expectSnapshot(pane, "settings-proofreading-advanced");

    // Shown again (another tab and back): the settings are reloaded and the status line goes.
    EXPECT_TRUE(pane.statusLineLabel()->isVisibleTo(&pane));
    // Hiding and showing again reloads from the store; the chunk size read back equals the reset
    // value.
    pane.hide();
    pane.show();
    f.settle();
    EXPECT_FALSE(pane.statusLineLabel()->isVisibleTo(&pane));
    EXPECT_EQ(f.model->selectedProfile().maxInputCharactersPerChunk, 1200);

    SettingsHelpButton* help = pane.temperatureHelp();
    EXPECT_EQ(help->accessibleName().toStdString(), "温度のヘルプ");
    help->click();
    ASSERT_NE(help->popover(), nullptr);
    EXPECT_EQ(help->popover()->titleLabel()->text().toStdString(), "温度");
    help->popover()->close();
}


// Every help button of the pane: the popover is as tall as its wrapped texts at the
// fixed width, with the message wholly below the title. The popover is measured as the
// button shows it, before any snapshot lays it out again.
TEST(ProofreadingSettingsPaneWidget, EveryHelpPopoverShowsItsWholeMessageBelowItsTitle) {
    PaneFixture f;
    ProofreadingSettingsPane& pane = *f.pane;
    pane.advancedToggle()->click();
    const QList<SettingsHelpButton*> buttons = pane.findChildren<SettingsHelpButton*>();
    // Six help buttons exist once the advanced group is open.
    ASSERT_EQ(buttons.size(), 6);
    for (SettingsHelpButton* button : buttons) {
        const std::string name = button->title();
        button->click();
        QCoreApplication::processEvents();
        SettingsHelpPopover* popover = button->popover();
        ASSERT_NE(popover, nullptr) << name;
        ASSERT_TRUE(popover->isVisible()) << name;
        StyledLabel* title = popover->titleLabel();
        StyledLabel* message = popover->messageLabel();
        // 280 is the content column and 14 the margin on each side, so the popover is 308 wide.
        EXPECT_EQ(popover->width(), 280 + 2 * 14) << name;
        EXPECT_GE(message->y(), title->geometry().bottom()) << name << ": the message starts under the title";
        EXPECT_GE(title->height(), title->heightForWidth(title->width())) << name;
        EXPECT_GE(message->height(), message->heightForWidth(message->width())) << name << ": nothing cut at the bottom";
        // geometry().bottom() is inclusive, so this keeps at least the 14-pixel margin under the
        // message.
        EXPECT_LE(message->geometry().bottom(), popover->height() - 14) << name;
        // Every message here is longer than one line of the column: the popover grew.
        EXPECT_GT(message->height(), 2 * message->fontMetrics().lineSpacing() - 1) << name;
        test::expectSnapshot(*popover, "settings-help-" + std::to_string(buttons.indexOf(button)));
        popover->close();
        EXPECT_FALSE(button->isPresented()) << name;
    }
}

// The key test's result lands at the bottom of a long pane: the page scrolls to it.
TEST(ProofreadingSettingsPaneWidget, AKeyTestResultIsBroughtIntoView) {
    PaneFixture f;
    ProofreadingSettingsPane& pane = *f.pane;
    QScrollArea scroller;
    scroller.setWidgetResizable(true);
    // release gives the pane to the scroll area, which now owns it; the local reference stays
    // valid.
    scroller.setWidget(f.pane.release());
    // A 360-pixel viewport is shorter than the pane, so the bottom banner starts out of view.
    scroller.resize(780, 360);
    scroller.show();
    f.settle();
    ASSERT_EQ(scroller.verticalScrollBar()->value(), 0);

    f.client->fail = true;
    pane.keyField()->setText(QStringLiteral("sk-wrong"));
    pane.testButton()->click();
    f.settle();
    QCoreApplication::processEvents();
    ASSERT_TRUE(pane.noticeBanner()->isVisibleTo(&pane));
    // The banner's rectangle in viewport coordinates must lie wholly inside the viewport.
    const QRect banner(pane.noticeBanner()->mapTo(scroller.viewport(), QPoint(0, 0)), pane.noticeBanner()->size());
    EXPECT_TRUE(scroller.viewport()->rect().contains(banner))
        << "banner at " << banner.top() << "..." << banner.bottom() << " of " << scroller.viewport()->height();
    // Ownership returns to the fixture, so its teardown order, pane before model, still holds.
    f.pane.reset(qobject_cast<ProofreadingSettingsPane*>(scroller.takeWidget()));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
