#pragma once

#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Model/ProofreadingSettingsViewState.hpp"

#include <QLocale>
#include <QWidget>

#include <functional>
#include <memory>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace host {
class Clock;
}

namespace kestovy::ui {

class ChangeBridge;
class ProofreadingSettingsNoticeBanner;
class SettingsHelpButton;
class SettingsSwitch;
class Spinner;
class StyledLabel;
class SymbolView;

// The "AI校正" tab over the proofreading settings model. It keeps only the key being
// typed and the advanced group's expansion; every other value is the model's. A
// field being typed in is never rewritten by a published profile: it catches up
// when it loses focus.
class ProofreadingSettingsPane final : public QWidget {
    Q_OBJECT
public:
    // The model's changes reach the pane through `subscribe` (the application model
    // re-sends them).
    using Subscribe = std::function<ModelChangeNotifier::Subscription(std::function<void()>)>;
    ProofreadingSettingsPane(ProofreadingSettingsModel& model, const Subscribe& subscribe, const host::Clock& clock,
                             QLocale locale = QLocale(), QWidget* parent = nullptr);
    ~ProofreadingSettingsPane() override;

    SettingsSwitch* enabledSwitch() const { return enabled_; }
    QComboBox* providerPicker() const { return provider_; }
    QLineEdit* modelField() const { return modelField_; }
    StyledLabel* modelHintLabel() const { return modelHint_; }
    QLineEdit* keyField() const { return keyField_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* saveOnlyButton() const { return saveOnly_; }
    QPushButton* deleteButton() const { return delete_; }
    StyledLabel* keyStatusLabel() const { return keyStatus_; }
    Spinner* keySpinner() const { return spinner_; }
    StyledLabel* connectionFooterLabel() const { return connectionFooter_; }
    SettingsSwitch* dictionarySwitch() const { return dictionary_; }
    QToolButton* advancedToggle() const { return advancedToggle_; }
    QWidget* advancedGroup() const { return advanced_; }
    QSlider* temperatureSlider() const { return temperature_; }
    StyledLabel* temperatureLabel() const { return temperatureText_; }
    QLineEdit* maxOutputTokensField() const { return maxOutputTokens_; }
    QLineEdit* charactersPerChunkField() const { return charactersPerChunk_; }
    QPushButton* resetButton() const { return reset_; }
    SettingsHelpButton* temperatureHelp() const { return temperatureHelp_; }
    QPlainTextEdit* promptEditor() const { return prompt_; }
    ProofreadingSettingsNoticeBanner* noticeBanner() const { return banner_; }
    StyledLabel* statusLineLabel() const { return statusLine_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    // Scrolls the settings page so that the notice (or the status line) shows: a key
    // operation's result lands at the bottom of the pane, far from its buttons.
    void revealKeyResult();
    void edit(const std::function<void(ProofreadingProfile&)>& change);
    void commitNumber(QLineEdit* field, bool tokens);

    ProofreadingSettingsModel& model_;
    QLocale locale_;
    ChangeBridge* bridge_;
    ModelChangeNotifier::Subscription subscription_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool keyOperationPending_ = false;

    SettingsSwitch* enabled_;
    QComboBox* provider_;
    QLineEdit* modelField_;
    StyledLabel* modelHint_;
    QLineEdit* keyField_;
    QPushButton* test_;
    QPushButton* saveOnly_;
    QPushButton* delete_;
    Spinner* spinner_;
    SymbolView* keySymbol_;
    StyledLabel* keyStatus_;
    StyledLabel* connectionFooter_;
    SettingsSwitch* dictionary_;
    QToolButton* advancedToggle_;
    QWidget* advanced_;
    QSlider* temperature_;
    StyledLabel* temperatureText_;
    SettingsHelpButton* temperatureHelp_ = nullptr;
    QLineEdit* maxOutputTokens_;
    QLineEdit* charactersPerChunk_;
    QPushButton* reset_;
    QPlainTextEdit* prompt_;
    ProofreadingSettingsNoticeBanner* banner_;
    StyledLabel* statusLine_;
};

}  // namespace kestovy::ui
