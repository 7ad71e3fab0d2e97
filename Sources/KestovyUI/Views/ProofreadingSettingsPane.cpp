/*
 * Builds the AI proofreading settings page (connection, options and additional prompt sections)
 * and keeps it in step with ProofreadingSettingsModel. Every user edit goes through edit(), which
 * changes the model's selected profile and then calls refresh(). refresh() rewrites all widgets
 * from that profile and from the view state derived from it. Model notifications arrive through
 * the ChangeBridge and also call refresh(). Fields that have focus are skipped by refresh and
 * catch up through a queued refresh on focus-out; key test, save and delete callbacks check alive_
 * so that one arriving after the pane is destroyed does nothing.
 */
#include "KestovyUI/Views/ProofreadingSettingsPane.hpp"

#include "KestovyUI/Views/ChangeBridge.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/SettingsHelpControls.hpp"
#include "KestovyUI/Views/Spinner.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace kestovy::ui {
namespace {

// Slider positions per unit of temperature: a stored 0.1 sets position 100, and position 250 reads
// back as 0.25.
constexpr int sliderSteps = 1000;

// Uses the view's length, so the text need not be null-terminated.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QIcon symbolIcon(std::string_view symbol, ColorRole role, const QWidget& widget) {
    // Renders at the widget's device pixel ratio so the 14-pixel symbol stays sharp on
    // high-density screens, tinted with the role's colour from the widget's palette.
    return QIcon(SymbolIcons::pixmap(symbol, 14, Palette::color(role, widget.palette()), widget.devicePixelRatioF()));
}

// A labelled row: the label with its help on the left, the content on the right.
QHBoxLayout* labelledRow(QWidget* parent, const char* title, const char* help, SettingsHelpButton** helpButton = nullptr) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* label = new SettingsLabelWithHelp(title, title, help, parent);
    // The fixed width lines up the content column of every labelled row.
    label->setFixedWidth(170);
    // Callers that pass helpButton get the label's help button back, as the temperature row does
    // for temperatureHelp_.
    if (helpButton != nullptr) *helpButton = label->helpButton();
    row->addWidget(label, 0, Qt::AlignTop);
    return row;
}

QLineEdit* numberField(QWidget* parent, const QString& name, std::int64_t placeholder) {
    auto* field = new QLineEdit(parent);
    field->setFixedWidth(96);
    field->setAccessibleName(name);
    // The placeholder shows the recommended value while the field is empty.
    field->setPlaceholderText(QString::number(placeholder));
    field->setAlignment(Qt::AlignRight);
    return field;
}

}  // namespace

ProofreadingSettingsPane::ProofreadingSettingsPane(ProofreadingSettingsModel& model, const Subscribe& subscribe,
                                                   const host::Clock& clock, QLocale locale, QWidget* parent)
    : QWidget(parent), model_(model), locale_(std::move(locale)), bridge_(new ChangeBridge(this)) {
    // Widgets are built top to bottom first; signal connections, the subscription and the first
    // refresh come after all of them exist, because refresh touches every widget.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    // Connection.
    auto* connection = new SettingsSection("接続先", this);
    QWidget* card = connection->card();
    enabled_ = new SettingsSwitch("AI校正を有効にする", card);
    connection->rows()->addWidget(enabled_);

    auto* providerRow = new QHBoxLayout;
    auto* providerLabel = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::primary, 1.0}, card);
    providerLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    providerLabel->setPlainText("プロバイダ");
    provider_ = new QComboBox(card);
    provider_->setAccessibleName(QStringLiteral("プロバイダ"));
    // Combo index i stands for allCases[i]; both the activated handler and refresh rely on this
    // order.
    for (ProofreadingProvider provider : ProofreadingProviderInfo::allCases) {
        provider_->addItem(qtext(ProofreadingProviderInfo::title(provider)));
    }
    providerRow->addWidget(providerLabel);
    providerRow->addStretch(1);
    providerRow->addWidget(provider_);
    connection->rows()->addLayout(providerRow);

    auto* modelRow = labelledRow(card, "モデル名",
                                 "各AIサービスで指定するモデルIDです。モデル名は頻繁に変わるため、Kestovyでは固定リストではなく"
                                 "文字入力にしています。迷う場合は欄内の例から始めてください。");
    auto* modelColumn = new QVBoxLayout;
    modelColumn->setSpacing(5);
    modelField_ = new QLineEdit(card);
    modelField_->setAccessibleName(QStringLiteral("モデル名"));
    modelHint_ = makeCaptionLine(card);
    modelColumn->addWidget(modelField_);
    modelColumn->addWidget(modelHint_);
    modelRow->addLayout(modelColumn, 1);
    connection->rows()->addLayout(modelRow);

    auto* keyRow = labelledRow(card, "APIキー",
                               "APIキーは料金が発生する秘密情報です。Kestovyはシステムのキーリングに保存します。"
                               "各社側でも利用上限や課金アラートを設定し、Kestovy専用キーを作ることをおすすめします。");
    auto* keyColumn = new QVBoxLayout;
    keyColumn->setSpacing(5);
    keyField_ = new QLineEdit(card);
    // Password mode: the text cannot be copied, cut or dragged out.
    keyField_->setEchoMode(QLineEdit::Password);
    keyField_->setContextMenuPolicy(Qt::NoContextMenu);
    keyField_->setDragEnabled(false);
    keyField_->setPlaceholderText(QStringLiteral("APIキーを貼り付け"));
    keyField_->setAccessibleName(QStringLiteral("APIキー"));
    keyColumn->addWidget(keyField_);
    auto* keyNote = makeCaptionLine(card);
    keyNote->setPlainText("各社コンソールで作成したAPIキーを貼り付けます。保存後、キー本文は再表示しません。");
    keyColumn->addWidget(keyNote);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // No text yet: refresh sets the title and accessible name from the view state.
    test_ = new QPushButton(card);
    test_->setDefault(true);
    test_->setIcon(symbolIcon("network", ColorRole::primary, *this));
    saveOnly_ = new QPushButton(QStringLiteral("保存のみ"), card);
    saveOnly_->setIcon(symbolIcon("key", ColorRole::primary, *this));
    saveOnly_->setAccessibleName(saveOnly_->text());
    delete_ = new QPushButton(QStringLiteral("削除"), card);
    delete_->setIcon(symbolIcon("trash", ColorRole::red, *this));
    delete_->setAccessibleName(QStringLiteral("APIキーを削除"));
    // The spinner shares this spot with keySymbol_ and keyStatus_; refresh shows either the
    // spinner or the other two.
    spinner_ = new Spinner(clock, 14, card);
    keySymbol_ = new SymbolView(16, 13, card);
    keyStatus_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::secondary, 1.0}, card);
    keyStatus_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    buttons->addWidget(test_);
    buttons->addWidget(saveOnly_);
    buttons->addWidget(delete_);
    buttons->addStretch(1);
    buttons->addWidget(spinner_);
    buttons->addWidget(keySymbol_);
    buttons->addWidget(keyStatus_);
    keyColumn->addLayout(buttons);
    keyRow->addLayout(keyColumn, 1);
    connection->rows()->addLayout(keyRow);
    layout->addWidget(connection);
    connectionFooter_ = makeCaptionLine(this);
    layout->addWidget(connectionFooter_);

    // Options.
    auto* options = new SettingsSection("校正オプション", this);
    card = options->card();
    dictionary_ = new SettingsSwitch("辞書を参照", card);
    options->rows()->addWidget(dictionary_);
    // Whether the advanced group shows is kept only in this toggle's checked state, not in the
    // model.
    advancedToggle_ = new QToolButton(card);
    advancedToggle_->setText(QStringLiteral("詳細設定"));
    advancedToggle_->setAccessibleName(advancedToggle_->text());
    advancedToggle_->setCheckable(true);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setArrowType(Qt::RightArrow);
    advancedToggle_->setAutoRaise(true);
    advancedToggle_->setFocusPolicy(Qt::StrongFocus);
    options->rows()->addWidget(advancedToggle_);
    advanced_ = new QWidget(card);
    auto* advancedLayout = new QVBoxLayout(advanced_);
    advancedLayout->setContentsMargins(0, 4, 0, 0);
    advancedLayout->setSpacing(12);

    auto* temperatureRow = labelledRow(advanced_, "温度",
                                       "AIの出力の揺らぎを調整します。校正では一貫性を優先するため、通常は0.1前後の低い値がおすすめです。",
                                       &temperatureHelp_);
    temperature_ = new QSlider(Qt::Horizontal, advanced_);
    temperature_->setRange(0, sliderSteps);
    temperature_->setMaximumWidth(220);
    temperature_->setAccessibleName(QStringLiteral("温度"));
    temperatureText_ = new StyledLabel(TextStyle::body, QFont::Normal, {ColorRole::secondary, 1.0}, advanced_);
    temperatureText_->setFixedWidth(34);
    temperatureText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    temperatureRow->addWidget(temperature_, 1);
    temperatureRow->addWidget(temperatureText_);
    temperatureRow->addStretch(1);
    advancedLayout->addLayout(temperatureRow);

    auto* tokensRow = labelledRow(advanced_, "AIの最大応答量",
                                  "AIが返してよい最大量です。大きいほど長い校正結果を受け取れますが、モデルによっては上限超過で"
                                  "失敗します。通常は変更不要です。");
    maxOutputTokens_ = numberField(advanced_, QStringLiteral("AIの最大応答量"),
                                   ProofreadingProviderInfo::recommendedMaxOutputTokens);
    tokensRow->addWidget(maxOutputTokens_);
    tokensRow->addStretch(1);
    advancedLayout->addLayout(tokensRow);

    auto* chunkRow = labelledRow(advanced_, "1回の送信文字数",
                                 "長い文字起こしを分割してAIへ送るとき、1回に含める最大文字数です。小さくすると失敗しにくく"
                                 "なりますが、API呼び出し回数が増えます。");
    charactersPerChunk_ = numberField(advanced_, QStringLiteral("1回の送信文字数"),
                                      ProofreadingProfile::defaultMaxInputCharactersPerChunk);
    chunkRow->addWidget(charactersPerChunk_);
    chunkRow->addStretch(1);
    advancedLayout->addLayout(chunkRow);

    reset_ = new QPushButton(QStringLiteral("詳細設定を推奨値に戻す"), advanced_);
    reset_->setFlat(true);
    reset_->setIcon(symbolIcon("arrow.counterclockwise", ColorRole::accent, *this));
    reset_->setAccessibleName(reset_->text());
    advancedLayout->addWidget(reset_, 0, Qt::AlignLeft);
    // Hidden to match the toggle's initial unchecked state.
    advanced_->setVisible(false);
    options->rows()->addWidget(advanced_);
    layout->addWidget(options);
    auto* optionsFooter = makeCaptionLine(this);
    optionsFooter->setPlainText(
        "通常は辞書と前後文脈だけ確認すれば十分です。応答量や送信文字数は、長文校正で失敗するときだけ調整してください。");
    layout->addWidget(optionsFooter);

    // Additional prompt.
    auto* promptHeader = new QHBoxLayout;
    promptHeader->setSpacing(6);
    auto* promptTitle = new StyledLabel(TextStyle::headline, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    promptTitle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    promptTitle->setPlainText("追加プロンプト");
    promptHeader->addWidget(promptTitle);
    promptHeader->addWidget(new SettingsHelpButton(
        "追加プロンプト",
        "AI校正の方針を補足する欄です。命令を強くしすぎると校正結果が不自然になるため、短く具体的に書いてください。"
        "辞書登録語の強制置換はせず、表記候補として扱います。",
        this));
    promptHeader->addStretch(1);
    layout->addLayout(promptHeader);
    auto* promptSection = new SettingsSection({}, this);
    auto* promptNote = makeCaptionLine(promptSection->card());
    promptNote->setPlainText("例: 「敬体に整える」「専門用語は変更しない」「箇条書きにしない」など、校正方針を追加できます。");
    promptSection->rows()->addWidget(promptNote);
    prompt_ = new QPlainTextEdit(promptSection->card());
    prompt_->setMinimumHeight(120);
    prompt_->setFont(textFont(TextStyle::body));
    prompt_->setAccessibleName(QStringLiteral("追加プロンプト"));
    // Tab moves focus out of the editor instead of inserting a tab character.
    prompt_->setTabChangesFocus(true);
    promptSection->rows()->addWidget(prompt_);
    layout->addWidget(promptSection);

    // Notice, else the status line.
    banner_ = new ProofreadingSettingsNoticeBanner(this);
    // refresh sets the banner's and the status line's visibility separately, from the view state's
    // notice and status line.
    statusLine_ = makeCaptionLine(this);
    layout->addWidget(banner_);
    layout->addWidget(statusLine_);
    layout->addStretch(1);

    // clicked fires only on user interaction, not on the setChecked calls in refresh, so
    // refreshing never writes back to the model.
    QObject::connect(enabled_, &QAbstractButton::clicked, this, [this](bool on) {
        edit([on](ProofreadingProfile& p) { p.enabled = on; });
    });
    // activated fires only on a user choice, not on setCurrentIndex in refresh.
    QObject::connect(provider_, &QComboBox::activated, this, [this](int index) {
        const ProofreadingProvider provider = ProofreadingProviderInfo::allCases.at(static_cast<std::size_t>(index));
        edit([provider](ProofreadingProfile& p) { chooseProvider(p, provider); });
    });
    // textEdited, unlike textChanged, is not emitted by setText, so refresh's rewrites do not loop
    // back into the model.
    QObject::connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([value = text.toStdString()](ProofreadingProfile& p) { p.model = value; });
    });
    // The typed key stays in the field and never enters the profile; refresh reruns because the
    // buttons' enabled states depend on the typed key, and a non-blank key clears the model's
    // notice.
    QObject::connect(keyField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!isBlankText(text.toStdString())) model_.clearNotice();
        refresh();
    });
    QObject::connect(test_, &QPushButton::clicked, this, [this] {
        std::weak_ptr<bool> alive = alive_;
        // The flag lets revealKeyResult scroll to the result; the callback only clears the key on
        // success and when text is still there.
        keyOperationPending_ = true;
        model_.testConnection(keyField_->text().toStdString(), [this, alive](bool ok) {
            if (alive.expired()) return;
            if (ok && !isBlankText(keyField_->text().toStdString())) keyField_->clear();
            revealKeyResult();
        });
        // Shows the testing state right away; while the model reports a test in progress,
        // revealKeyResult leaves the flag set so the callback's call scrolls to the result as
        // well.
        revealKeyResult();
    });
    QObject::connect(saveOnly_, &QPushButton::clicked, this, [this] {
        std::weak_ptr<bool> alive = alive_;
        keyOperationPending_ = true;
        model_.saveAPIKey(keyField_->text().toStdString(), [this, alive] {
            if (alive.expired()) return;
            // Unlike the test, a save clears the typed key whenever its callback runs.
            keyField_->clear();
            revealKeyResult();
        });
    });
    QObject::connect(delete_, &QPushButton::clicked, this, [this] {
        std::weak_ptr<bool> alive = alive_;
        keyOperationPending_ = true;
        model_.deleteAPIKey([this, alive] {
            if (alive.expired()) return;
            keyField_->clear();
            revealKeyResult();
        });
    });
    QObject::connect(dictionary_, &QAbstractButton::clicked, this, [this](bool on) {
        edit([on](ProofreadingProfile& p) { p.useDictionary = on; });
    });
    QObject::connect(advancedToggle_, &QToolButton::toggled, this, [this](bool expanded) {
        advancedToggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
        advanced_->setVisible(expanded);
    });
    QObject::connect(temperature_, &QSlider::valueChanged, this, [this](int value) {
        // valueChanged also fires for setValue in refresh; only a drag or a focused slider counts
        // as a user edit. Example: position 137 stores 0.137.
        if (!temperature_->isSliderDown() && !temperature_->hasFocus()) return;  // set by refresh
        edit([value](ProofreadingProfile& p) { p.temperature = static_cast<double>(value) / sliderSteps; });
    });
    // editingFinished fires on Return or on focus loss; tokens=true picks which profile field
    // commitNumber writes.
    QObject::connect(maxOutputTokens_, &QLineEdit::editingFinished, this, [this] { commitNumber(maxOutputTokens_, true); });
    QObject::connect(charactersPerChunk_, &QLineEdit::editingFinished, this,
                     [this] { commitNumber(charactersPerChunk_, false); });
    // resetAdvancedSettings is passed straight in as the profile change.
    QObject::connect(reset_, &QPushButton::clicked, this, [this] { edit(resetAdvancedSettings); });
    QObject::connect(prompt_, &QPlainTextEdit::textChanged, this, [this] {
        if (!prompt_->hasFocus()) return;  // set by refresh
        edit([value = prompt_->toPlainText().toStdString()](ProofreadingProfile& p) { p.additionalPrompt = value; });
    });
    // These are the fields refresh skips while focused; the filter gives each a catch-up on
    // focus-out.
    for (QWidget* field : {static_cast<QWidget*>(modelField_), static_cast<QWidget*>(prompt_),
                           static_cast<QWidget*>(maxOutputTokens_), static_cast<QWidget*>(charactersPerChunk_)}) {
        field->installEventFilter(this);
    }

    // The bridge turns model notifications into refreshes on this pane; with an empty subscribe
    // the pane refreshes only after its own edits and events.
    QObject::connect(bridge_, &ChangeBridge::changed, this, [this] { refresh(); });
    // The subscription is kept in subscription_ for the pane's lifetime.
    if (subscribe) subscription_ = subscribe(bridge_->notifier());
    refresh();
}

ProofreadingSettingsPane::~ProofreadingSettingsPane() = default;

// Refreshing right after the change shows derived state without waiting for the model's
// notification.
void ProofreadingSettingsPane::edit(const std::function<void(ProofreadingProfile&)>& change) {
    model_.updateSelectedProfile(change);
    refresh();
}

// Parses with the pane's locale, the same locale refresh formats with, so a shown value such as
// "8,192" in an English locale reads back as 8192. The committed… helpers decide the value stored
// from the typed number.
void ProofreadingSettingsPane::commitNumber(QLineEdit* field, bool tokens) {
    bool ok = false;
    const qlonglong typed = locale_.toLongLong(field->text(), &ok);
    if (ok) {
        edit([typed, tokens](ProofreadingProfile& p) {
            if (tokens) {
                p.maxOutputTokens = committedMaxOutputTokens(typed);
            } else {
                p.maxInputCharactersPerChunk = committedMaxInputCharactersPerChunk(typed);
            }
        });
    }
    // Text that is not a number goes back to the stored value.
    refresh();
}

bool ProofreadingSettingsPane::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        // Let the field finish (a number commits on focus-out) before catching up.
        const bool result = QWidget::eventFilter(watched, event);
        // Queued so it runs after focus has moved on, when refresh's hasFocus checks no longer
        // skip this field.
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
        return result;
    }
    return QWidget::eventFilter(watched, event);
}

void ProofreadingSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only a show that the application requests reloads the model; spontaneous shows sent by the
    // window system, such as restoring a minimised window, do not.
    if (!event->spontaneous()) model_.reload();
}

void ProofreadingSettingsPane::revealKeyResult() {
    // Refresh always runs; scrolling only follows a key operation.
    refresh();
    if (!keyOperationPending_) return;
    // After the layout has taken the new notice in.
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, this, [this, alive] {
        if (alive.expired()) return;
        // Prefers the notice banner, else the status line; if neither is shown there is nothing to
        // scroll to.
        QWidget* target = banner_->isVisibleTo(this) ? static_cast<QWidget*>(banner_)
                          : statusLine_->isVisibleTo(this) ? static_cast<QWidget*>(statusLine_)
                                                           : nullptr;
        if (target == nullptr) return;
        // Flushes pending layout requests so the target's geometry is current before the scroll
        // area measures it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Scrolls the nearest enclosing scroll area, with a 16-pixel vertical margin around the
        // target.
        for (QWidget* ancestor = parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(ancestor)) {
                area->ensureWidgetVisible(target, 0, 16);
                break;
            }
        }
    });
    // While a connection test runs the flag stays set, so its completion callback scrolls again.
    if (!model_.isTestingConnection()) keyOperationPending_ = false;
}

void ProofreadingSettingsPane::refresh() {
    // Gathers the profile, the typed key and the model's key, testing, status and notice state,
    // then derives all texts and enabled states in one view state.
    const ProofreadingProfile profile = model_.selectedProfile();
    ProofreadingPaneInputs inputs;
    inputs.profile = profile;
    inputs.typedKey = keyField_->text().toStdString();
    inputs.apiKeyConfigured = model_.apiKeyConfigured();
    inputs.isTestingConnection = model_.isTestingConnection();
    inputs.statusMessage = model_.statusMessage();
    inputs.notice = model_.notice();
    const ProofreadingSettingsViewState state = proofreadingSettingsViewState(inputs);

    enabled_->setChecked(profile.enabled);
    // If the profile's provider is not in allCases the picker keeps its current index.
    for (std::size_t i = 0; i < ProofreadingProviderInfo::allCases.size(); ++i) {
        if (ProofreadingProviderInfo::allCases[i] == profile.provider) provider_->setCurrentIndex(static_cast<int>(i));
    }
    // A field being typed in keeps its text; it catches up on focus-out.
    const QString model = QString::fromStdString(profile.model);
    // Compared first so an unchanged value does not reset the field's cursor.
    if (!modelField_->hasFocus() && modelField_->text() != model) modelField_->setText(model);
    modelField_->setPlaceholderText(QString::fromStdString(state.modelPlaceholder));
    modelHint_->setPlainText(state.modelHint);

    test_->setText(QString::fromStdString(state.testTitle));
    test_->setAccessibleName(test_->text());
    test_->setEnabled(state.testEnabled);
    setDisabledReason(*test_, state.testDisabledReason);
    saveOnly_->setEnabled(state.saveOnlyEnabled);
    setDisabledReason(*saveOnly_, state.saveOnlyDisabledReason);
    delete_->setEnabled(state.deleteEnabled);
    setDisabledReason(*delete_, state.deleteDisabledReason);
    spinner_->setVisible(state.showsKeySpinner);
    keySymbol_->setVisible(!state.showsKeySpinner);
    keyStatus_->setVisible(!state.showsKeySpinner);
    keySymbol_->setSymbol(state.keyStatusSymbol, {state.keyStatusColor, 1.0});
    keyStatus_->setColor({state.keyStatusColor, 1.0});
    keyStatus_->setPlainText(state.keyStatusText);
    connectionFooter_->setPlainText(state.connectionFooter);

    dictionary_->setChecked(profile.useDictionary);
    // Matches the valueChanged guard: a slider being dragged or focused is not moved under the
    // user.
    if (!temperature_->isSliderDown() && !temperature_->hasFocus()) {
        temperature_->setValue(static_cast<int>(std::lround(profile.temperature * sliderSteps)));
    }
    // Shows one decimal in the pane's locale: 0.137 shows "0.1" in English and "0,1" in German.
    temperatureText_->setPlainText(locale_.toString(profile.temperature, 'f', 1).toStdString());
    // Formatted with the locale's group separators, which commitNumber parses back.
    if (!maxOutputTokens_->hasFocus()) maxOutputTokens_->setText(locale_.toString(qlonglong(profile.maxOutputTokens)));
    if (!charactersPerChunk_->hasFocus()) {
        charactersPerChunk_->setText(locale_.toString(qlonglong(profile.maxInputCharactersPerChunk)));
    }
    const QString prompt = QString::fromStdString(profile.additionalPrompt);
    if (!prompt_->hasFocus() && prompt_->toPlainText() != prompt) prompt_->setPlainText(prompt);

    // setNotice runs only when a notice exists; the banner is hidden otherwise.
    banner_->setVisible(state.notice.has_value());
    if (state.notice) banner_->setNotice(*state.notice);
    statusLine_->setVisible(state.statusLine.has_value());
    // The empty fallback clears the old text when the status line hides.
    statusLine_->setPlainText(state.statusLine.value_or(""));
}

}  // namespace kestovy::ui
