/*
 * A dictionary management screen: a header with commands and a status line, a draft editor on the
 * left, and the entry list on the right. The editor keeps its own copy of the draft. Each field
 * change updates that copy, re-renders the editor and reports the draft through edited; the
 * management object replaces the draft through its draft-replaced handler, which calls setDraft.
 * The filling_ flag keeps those writes from coming back as edits. The view renders summary, status
 * and list again whenever the app model reports a change or the search text changes. The sheet
 * dialog hosts the view, closes on 閉じる and ignores Return.
 */
#include "KestovyUI/Views/TranscriptionDictionaryManagementView.hpp"

#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/ReasonToolTip.hpp"
#include "KestovyUI/Views/RecordingFilePanelPresenter.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolIcons.hpp"
#include "KestovyUI/Views/SymbolView.hpp"
#include "KestovyUI/Views/TranscriptionDictionaryEntryList.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kestovy::ui {
namespace {

using M = DictionaryViewMetrics;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Symbols are drawn at 14 pixels in a palette colour and at the widget's pixel ratio, so they must
// be redrawn when the palette changes.
QIcon symbolIcon(std::string_view symbol, ColorSpec color, const QWidget& widget) {
    return QIcon(SymbolIcons::pixmap(symbol, 14, Palette::color(color, widget.palette()), widget.devicePixelRatioF()));
}

QPushButton* button(const char* title, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(title), parent);
    b->setAccessibleName(b->text());
    // Not auto-default, so Return in a field never clicks this button inside the dialog.
    b->setAutoDefault(false);
    return b;
}

// The filled accent look of a main button, without making it the dialog's default
// (Return belongs to the surface field).
void makeProminent(QPushButton* button) {
    QPalette pal = button->palette();
    // Only this button's palette is changed; accent comes from the button's current palette, and
    // the text is white on top of it.
    pal.setColor(QPalette::Button, Palette::color(ColorRole::accent, pal));
    pal.setColor(QPalette::ButtonText, QColor(Qt::white));
    button->setPalette(pal);
    button->setAutoDefault(false);
}

QLineEdit* field(const char* placeholder, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(QString::fromUtf8(placeholder));
    // The placeholder doubles as the accessible name, since the fields have no visible labels.
    edit->setAccessibleName(edit->placeholderText());
    return edit;
}

// A short label keeps its natural width beside a stretch (labels elide by default).
StyledLabel* naturalLabel(TextStyle style, QFont::Weight weight, ColorRole role, const std::string& text, QWidget* parent) {
    auto* label = new StyledLabel(style, weight, {role, 1.0}, parent);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label->setPlainText(text);
    return label;
}

QFrame* divider(QFrame::Shape shape, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    // The same decorative marker SymbolView sets, for the same handling.
    line->setProperty("decorative", true);
    return line;
}

}  // namespace

// --- Editor ----------------------------------------------------------------------------

TranscriptionDictionaryEditor::TranscriptionDictionaryEditor(const TranscriptionDictionaryDraft& draft, Actions actions,
                                                             QWidget* parent)
    : QWidget(parent), draft_(draft), actions_(std::move(actions)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout;
    title_ = naturalLabel(TextStyle::headline, QFont::DemiBold, ColorRole::primary, "", this);
    header->addWidget(title_);
    header->addStretch(1);
    enabled_ = new SettingsSwitch("有効", this);
    enabled_->setAccessibleName(QStringLiteral("有効"));
    // Fixed at its size hint, so the stretch before it cannot widen the switch.
    enabled_->setFixedWidth(enabled_->sizeHint().width());
    header->addWidget(enabled_);
    layout->addLayout(header);

    auto* fields = new QVBoxLayout;
    fields->setSpacing(8);
    surface_ = field("正式表記（出したい表記）", this);
    fields->addWidget(surface_);
    auto* localeRow = new QHBoxLayout;
    localeRow->setSpacing(8);
    locale_ = new QComboBox(this);
    locale_->setAccessibleName(QStringLiteral("言語"));
    locale_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    localeRow->addWidget(locale_);
    category_ = field("カテゴリ", this);
    localeRow->addWidget(category_, 1);
    fields->addLayout(localeRow);
    reading_ = field("読み（任意・検索用）", this);
    fields->addWidget(reading_);
    aliases_ = field("別表記（任意・検索用）", this);
    fields->addWidget(aliases_);
    auto* priorityRow = new QHBoxLayout;
    priorityRow->addWidget(naturalLabel(TextStyle::body, QFont::Normal, ColorRole::primary, "優先度", this));
    priorityRow->addStretch(1);
    // The box shows the value beside its arrows.
    priority_ = new QSpinBox(this);
    // Limits and step come from the shared dictionary metrics, the same bounds setDraft clamps to.
    priority_->setRange(M::priorityMinimum, M::priorityMaximum);
    priority_->setSingleStep(M::priorityStep);
    priority_->setAccessibleName(QStringLiteral("優先度"));
    priority_->setAlignment(Qt::AlignRight);
    QFont digits = textFont(TextStyle::caption);
    priority_->setFont(digits);
    priorityRow->addWidget(priority_);
    fields->addLayout(priorityRow);
    notes_ = new QPlainTextEdit(this);
    notes_->setPlaceholderText(QStringLiteral("メモ"));
    notes_->setAccessibleName(QStringLiteral("メモ"));
    notes_->setTabChangesFocus(true);
    notes_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    {
        // Room for three lines whether empty or not; more scrolls inside.
        const QFontMetrics metrics(notes_->font());
        const QMargins margins = notes_->contentsMargins();
        // Height for three lines plus document margins, contents margins and frame. Example: line
        // spacing 17, document margin 4, zero margins and a 1-pixel frame give 51 + 8 + 0 + 2 =
        // 61.
        const int height = 3 * metrics.lineSpacing() + 2 * static_cast<int>(notes_->document()->documentMargin()) +
                           margins.top() + margins.bottom() + 2 * notes_->frameWidth();
        notes_->setFixedHeight(height);
    }
    fields->addWidget(notes_);
    layout->addLayout(fields);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    save_ = new QPushButton(this);
    makeProminent(save_);
    clear_ = new QPushButton(QStringLiteral("クリア"), this);
    clear_->setAccessibleName(clear_->text());
    clear_->setAutoDefault(false);
    buttons->addWidget(save_);
    buttons->addWidget(clear_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    const QList<QWidget*> chain = focusChain();
    // Links each widget to the next in focusChain order, the same order the management view
    // reuses.
    for (qsizetype i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);

    // Every change of a field's text counts, typed or set by assistive tools (on-screen
    // keyboards, voice input), which never emit textEdited.
    QObject::connect(surface_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // setDraft writes every field, which emits textChanged; filling_ keeps those writes from
        // counting as edits.
        if (filling_) return;
        draft_.surface = text.toStdString();
        changed();
    });
    QObject::connect(surface_, &QLineEdit::returnPressed, this, [this] {
        // Return in the surface field saves; the sheet swallows Return itself, so this is the only
        // place the key acts.
        if (actions_.save) actions_.save();
    });
    QObject::connect(category_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (filling_) return;
        draft_.category = text.toStdString();
        changed();
    });
    QObject::connect(reading_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (filling_) return;
        draft_.reading = text.toStdString();
        changed();
    });
    QObject::connect(aliases_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (filling_) return;
        draft_.aliasesText = text.toStdString();
        changed();
    });
    // activated fires only on user choices, not on the setCurrentIndex in renderState, so no
    // filling_ check is needed here.
    QObject::connect(locale_, &QComboBox::activated, this, [this](int index) {
        draft_.locale = locale_->itemData(index).toString().toStdString();
        changed();
    });
    QObject::connect(priority_, &QSpinBox::valueChanged, this, [this](int value) {
        if (filling_) return;
        draft_.priority = value;
        changed();
    });
    QObject::connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
        if (filling_) return;
        draft_.notes = notes_->toPlainText().toStdString();
        changed();
    });
    // The switch's toggled signal also fires from setChecked in setDraft, hence the guard.
    QObject::connect(enabled_, &QAbstractButton::toggled, this, [this](bool on) {
        if (filling_) return;
        draft_.enabled = on;
        changed();
    });
    QObject::connect(save_, &QPushButton::clicked, this, [this] {
        if (actions_.save) actions_.save();
    });
    QObject::connect(clear_, &QPushButton::clicked, this, [this] {
        if (actions_.reset) actions_.reset();
    });
    // Icons are drawn before the first render; the PaletteChange sent during construction was
    // skipped.
    drawIcons();
    // Fills the fields and renders the title, save state and locale choices.
    setDraft(draft);
}

void TranscriptionDictionaryEditor::drawIcons() {
    // White checkmark to match the white text makeProminent gives the save button.
    save_->setIcon(symbolIcon("checkmark", {ColorRole::white, 1.0}, *this));
    clear_->setIcon(symbolIcon("xmark", {ColorRole::primary, 1.0}, *this));
}

void TranscriptionDictionaryEditor::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Symbols are drawn in the palette's colours: again when the appearance changes
    // (also sent while the constructor runs, before the buttons exist).
    if (event->type() == QEvent::PaletteChange && clear_ != nullptr) drawIcons();
}

QList<QWidget*> TranscriptionDictionaryEditor::focusChain() const {
    // The Tab order of the editor's own widgets, which the management view splices into its chain.
    return {enabled_, surface_, locale_, category_, reading_, aliases_, priority_, notes_, save_, clear_};
}

void TranscriptionDictionaryEditor::setDraft(const TranscriptionDictionaryDraft& draft) {
    // draft_ is replaced first, so the field writes below read from the new draft.
    draft_ = draft;
    filling_ = true;
    // Plain text everywhere: entry texts are never read as markup.
    surface_->setText(qtext(draft_.surface));
    category_->setText(qtext(draft_.category));
    reading_->setText(qtext(draft_.reading));
    aliases_->setText(qtext(draft_.aliasesText));
    // A stored priority outside the box's range shows as the nearest bound. The value signal is
    // ignored while filling, so draft_ keeps the stored number.
    priority_->setValue(static_cast<int>(std::clamp<std::int64_t>(draft_.priority, M::priorityMinimum, M::priorityMaximum)));
    // Notes are rewritten only when they differ, so an unchanged note keeps its cursor and scroll
    // position.
    if (notes_->toPlainText().toStdString() != draft_.notes) notes_->setPlainText(qtext(draft_.notes));
    enabled_->setChecked(draft_.enabled);
    // Cleared before renderState, so later user edits count again.
    filling_ = false;
    renderState();
}

void TranscriptionDictionaryEditor::changed() {
    renderState();
    // The editor renders from its own draft first; the edited callback then reports that draft.
    if (actions_.edited) actions_.edited(draft_);
}

void TranscriptionDictionaryEditor::renderState() {
    const DictionaryEditorState state = dictionaryEditorState(draft_);
    title_->setPlainText(state.title);
    save_->setText(qtext(state.saveTitle));
    save_->setAccessibleName(save_->text());
    save_->setEnabled(state.saveEnabled);
    setDisabledReason(*save_, state.saveDisabledReason);
    // No locale signal fires while the options are rebuilt and the selection is set.
    const QSignalBlocker blocker(locale_);
    // The options are compared by identifier, and the combo box is rebuilt only when the list
    // actually differs.
    bool sameOptions = locale_->count() == static_cast<int>(state.localeOptions.size());
    for (int i = 0; sameOptions && i < locale_->count(); ++i) {
        sameOptions = locale_->itemData(i).toString().toStdString() == state.localeOptions[static_cast<std::size_t>(i)].identifier;
    }
    if (!sameOptions) {
        locale_->clear();
        for (const DictionaryLocaleOption& option : state.localeOptions) {
            locale_->addItem(qtext(option.title), qtext(option.identifier));
        }
    }
    // Selects the option at state.selectedLocale, rebuilt or not.
    locale_->setCurrentIndex(static_cast<int>(state.selectedLocale));
}

void TranscriptionDictionaryEditor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the editor is shown, the cursor starts in the surface field.
    surface_->setFocus(Qt::OtherFocusReason);
}

// --- Management view ---------------------------------------------------------------

TranscriptionDictionaryManagementView::TranscriptionDictionaryManagementView(AppModel& model,
                                                                             RecordingFilePanelPresenter& panels,
                                                                             std::function<void()> closeAction,
                                                                             QWidget* parent)
    : QWidget(parent), model_(model), management_(std::make_unique<TranscriptionDictionaryManagement>(model)) {
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    setAccessibleName(QStringLiteral("辞書"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header on the bar's tint.
    auto* header = new RoundedCard(this);
    // A square, unstroked card, so the header reads as a flat tinted bar.
    header->setCornerRadius(0);
    header->setFill(ColorSpec{ColorRole::controlBackground, 1.0});
    header->setStroke(std::nullopt);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(18, 18, 18, 18);
    headerLayout->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(12);
    auto* titleBox = new QHBoxLayout;
    titleBox->setSpacing(6);
    auto* icon = new SymbolView(22, 18, header);
    icon->setSymbol("book.closed", {ColorRole::primary, 1.0});
    titleBox->addWidget(icon);
    titleBox->addWidget(naturalLabel(TextStyle::title3, QFont::DemiBold, ColorRole::primary, "辞書", header));
    titleRow->addLayout(titleBox);
    summary_ = naturalLabel(TextStyle::caption, QFont::Normal, ColorRole::secondary, "", header);
    titleRow->addWidget(summary_);
    titleRow->addStretch(1);
    // Without a close action there is no close button, and close_ stays null for the tab chain
    // below.
    if (closeAction) {
        close_ = new QPushButton(QStringLiteral("閉じる"), header);
        close_->setAccessibleName(close_->text());
        makeProminent(close_);
        QObject::connect(close_, &QPushButton::clicked, this, [closeAction = std::move(closeAction)] { closeAction(); });
        titleRow->addWidget(close_);
    }
    headerLayout->addLayout(titleRow);
    auto* commands = new QHBoxLayout;
    commands->setSpacing(8);
    import_ = button("読み込み", header);
    import_->setToolTip(QStringLiteral("辞書JSONを読み込む"));
    export_ = button("書き出し", header);
    export_->setToolTip(QStringLiteral("辞書JSONを書き出す"));
    reload_ = button("更新", header);
    commands->addWidget(import_);
    commands->addWidget(export_);
    commands->addWidget(reload_);
    commands->addStretch(1);
    headerLayout->addLayout(commands);
    status_ = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, header);
    status_->setSingleLine(true);
    // Its line is kept while no message shows, so a message coming or going moves
    // nothing below it (the form under the pointer least of all).
    QSizePolicy statusPolicy = status_->sizePolicy();
    // Hidden but still laid out, so the status line's height stays reserved.
    statusPolicy.setRetainSizeWhenHidden(true);
    status_->setSizePolicy(statusPolicy);
    headerLayout->addWidget(status_);
    layout->addWidget(header);
    layout->addWidget(divider(QFrame::HLine, this));

    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    // The lambdas below capture the management object by reference; it is owned by management_ for
    // the view's lifetime.
    TranscriptionDictionaryManagement& management = *management_;
    editor_ = new TranscriptionDictionaryEditor(
        management.draft(),
        {[&management](const TranscriptionDictionaryDraft& draft) { management.setDraft(draft); },
         [&management] { management.saveDraft(); }, [&management] { management.resetDraft(); }},
        this);
    // The editor keeps a fixed width; the list takes the remaining space through its stretch of 1.
    editor_->setFixedWidth(M::editorWidth);
    body->addWidget(editor_);
    body->addWidget(divider(QFrame::VLine, this));
    list_ = new TranscriptionDictionaryEntryList(
        {[&management](const TranscriptionDictionaryEntry& entry) { management.edit(entry); },
         [&management](const TranscriptionDictionaryEntry& entry, bool on) { management.toggle(entry, on); },
         [&management](const TranscriptionDictionaryEntry& entry) { management.remove(entry); }},
        [this](std::string text) {
            management_->setSearchText(std::move(text));
            render();
        },
        this);
    body->addWidget(list_, 1);
    layout->addLayout(body, 1);

    // Reading order for Tab: header commands, the editor, then the list.
    QList<QWidget*> chain;
    if (close_ != nullptr) chain << close_;
    // Tab order: close, the header commands, the editor's fields and buttons, the search field,
    // then the table.
    chain << import_ << export_ << reload_ << editor_->focusChain() << list_->searchField() << list_->table();
    for (qsizetype i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);

    // Whenever the management object replaces its draft, the editor is refilled from it through
    // setDraft.
    management.setDraftReplacedHandler([this] { editor_->setDraft(management_->draft()); });
    QObject::connect(import_, &QPushButton::clicked, this, [this, &panels] { panels.presentImportTranscriptionDictionary(model_); });
    QObject::connect(export_, &QPushButton::clicked, this, [this, &panels] { panels.presentExportTranscriptionDictionary(model_); });
    QObject::connect(reload_, &QPushButton::clicked, this, [this] { management_->reload(); });
    // Model notifications reach render through the bridge's changed signal.
    QObject::connect(&changes_, &ChangeBridge::changed, this, [this] { render(); });
    subscription_ = model_.subscribe(changes_.notifier());
    drawIcons();
    // The first render fills summary, status and list before any notification arrives.
    render();
}

void TranscriptionDictionaryManagementView::drawIcons() {
    import_->setIcon(symbolIcon("square.and.arrow.down", {ColorRole::primary, 1.0}, *this));
    export_->setIcon(symbolIcon("square.and.arrow.up", {ColorRole::primary, 1.0}, *this));
    reload_->setIcon(symbolIcon("arrow.clockwise", {ColorRole::primary, 1.0}, *this));
}

void TranscriptionDictionaryManagementView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Also sent while the constructor runs, before the buttons exist.
    if (event->type() == QEvent::PaletteChange && reload_ != nullptr) drawIcons();
}

TranscriptionDictionaryManagementView::~TranscriptionDictionaryManagementView() {
    // The subscription is dropped first, so no render runs during teardown.
    subscription_.reset();
    // The handler is cleared so the management object no longer calls into the editor.
    management_->setDraftReplacedHandler({});
}

void TranscriptionDictionaryManagementView::render() {
    summary_->setPlainText(management_->summaryText());
    const auto status = management_->statusText();
    status_->setPlainText(status.value_or(""));
    // Hiding without a message keeps the line's height, because of the retained size set in the
    // constructor.
    status_->setVisible(status.has_value());
    // The list ignores an unchanged list of entries, so renders for status-only changes keep its
    // rows and scroll position.
    list_->setEntries(management_->filteredEntries(), management_->searchText());
}

void TranscriptionDictionaryManagementView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // What is stored now, also when another window changed it meanwhile.
    management_->reload();
}

// --- Sheet -------------------------------------------------------------------------

TranscriptionDictionarySheet::TranscriptionDictionarySheet(AppModel& model, RecordingFilePanelPresenter& panels,
                                                           QWidget* parent)
    : QDialog(parent) {
    // Window-modal: only the parent window is blocked while the sheet is open.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("辞書"));
    setFixedSize(M::sheetWidth, M::sheetHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The close button accepts the dialog.
    view_ = new TranscriptionDictionaryManagementView(model, panels, [this] { accept(); }, this);
    layout->addWidget(view_);
}

void TranscriptionDictionarySheet::keyPressEvent(QKeyEvent* event) {
    // Return and Enter stop here, so QDialog's own handling of them never runs; Escape and other
    // keys still reach it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace kestovy::ui
