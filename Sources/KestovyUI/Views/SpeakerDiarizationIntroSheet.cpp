/*
 * Builds the window-modal dialog shown before speaker separation from a DiarizationIntroViewState,
 * which is computed first from the mode, the memory flag, the mic option and whether a model
 * source is configured. That state alone decides which sections are added: description, bullets,
 * mic switch, memory warning, source and licence links, and whether a confirm button exists.
 * Button clicks, Return and Escape all go through the overridden accept() and reject(). These call
 * the host's Actions and never close the dialog. The fixed height is computed last, once every
 * section is in the layout.
 */
#include "KestovyUI/Views/SpeakerDiarizationIntroSheet.hpp"

#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/RoundedCard.hpp"
#include "KestovyUI/Views/SettingsForm.hpp"
#include "KestovyUI/Views/StyledLabel.hpp"
#include "KestovyUI/Views/SymbolView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestovy::ui {
namespace {

// Makes a multi-line label. setSingleLine(false) comes before the text so the label wraps and
// reports a height for its width, which the sheet's final height calculation depends on.
StyledLabel* wrapping(TextStyle style, ColorRole role, const std::string& text, QWidget* parent) {
    auto* label = new StyledLabel(style, QFont::Normal, {role, 1.0}, parent);
    label->setSingleLine(false);
    label->setPlainText(text);
    return label;
}

// A link label that opens only the https address it was given.
QLabel* linkLabel(const std::string& text, const std::string& url, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(textFont(TextStyle::caption));
    label->setTextFormat(Qt::RichText);
    // Both the address and the visible text are HTML-escaped, so neither can add markup or
    // attributes to the rich-text anchor.
    label->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                       .arg(QString::fromStdString(url).toHtmlEscaped(), QString::fromStdString(text).toHtmlEscaped()));
    label->setOpenExternalLinks(true);
    // With keyboard interaction and StrongFocus, Tab can reach the link and Return can open it.
    // The accessible name below is the plain text, not the HTML.
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setFocusPolicy(Qt::StrongFocus);
    label->setAccessibleName(QString::fromStdString(text));
    return label;
}

}  // namespace

SpeakerDiarizationIntroSheet::SpeakerDiarizationIntroSheet(DiarizationIntroMode mode, bool isLowMemoryMachine,
                                                           bool showsMicSelfOnlyOption, const std::string& hubBaseURL,
                                                           Actions actions, QWidget* parent, bool modelSourceConfigured)
    : QDialog(parent), showsMicOption_(showsMicSelfOnlyOption), actions_(std::move(actions)) {
    const DiarizationIntroViewState state =
        diarizationIntroViewState(mode, isLowMemoryMachine, showsMicSelfOnlyOption, modelSourceConfigured);
    // Kept so that accept() can refuse to confirm when the state offers no confirm button.
    canConfirm_ = state.showsConfirm;
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("話者分離"));
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* icon = new SymbolView(24, 20, this);
    icon->setSymbol("person.2.wave.2", {ColorRole::primary, 1.0});
    auto* title = new StyledLabel(TextStyle::title2, QFont::DemiBold, {ColorRole::primary, 1.0}, this);
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    title->setPlainText("話者分離");
    titleRow->addWidget(icon);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    titleBlock->addLayout(titleRow);
    if (state.description) titleBlock->addWidget(wrapping(TextStyle::callout, ColorRole::secondary, *state.description, this));
    layout->addLayout(titleBlock);

    if (!state.bullets.empty()) {
        auto* bullets = new QVBoxLayout;
        bullets->setSpacing(10);
        for (const DiarizationIntroBullet& bullet : state.bullets) {
            auto* row = new QHBoxLayout;
            row->setSpacing(8);
            auto* symbol = new SymbolView(18, 15, this);
            symbol->setSymbol(bullet.symbol, {ColorRole::accent, 1.0});
            row->addWidget(symbol, 0, Qt::AlignTop);
            row->addWidget(wrapping(TextStyle::callout, ColorRole::primary, bullet.text, this), 1);
            bullets->addLayout(row);
        }
        layout->addLayout(bullets);
    }

    if (state.showsMicOption) {
        auto* option = new QVBoxLayout;
        option->setSpacing(4);
        // The switch starts on, so confirming without touching it passes a toggle value of true to
        // diarizationMicIsSelfOnly.
        micSwitch_ = new SettingsSwitch("🎙 マイク側は自分だけが話している", this);
        micSwitch_->setChecked(true);
        option->addWidget(micSwitch_);
        auto* note = wrapping(TextStyle::caption, ColorRole::secondary,
                              "オンにすると、マイク音声は「自分」のまま話者分離の対象外になります。", this);
        note->setContentsMargins(2, 0, 0, 0);
        option->addWidget(note);
        layout->addLayout(option);
    }

    if (state.showsMemoryWarning) {
        auto* warning = new RoundedCard(this);
        warning->setFill(ColorSpec{ColorRole::orange, 0.12});
        warning->setStroke(std::nullopt);
        warning->setCornerRadius(8);
        auto* row = new QHBoxLayout(warning);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(8);
        auto* symbol = new SymbolView(18, 15, warning);
        symbol->setSymbol("exclamationmark.triangle.fill", {ColorRole::orange, 1.0});
        row->addWidget(symbol, 0, Qt::AlignTop);
        row->addWidget(wrapping(TextStyle::callout, ColorRole::primary,
                                "メモリ8GBのPCでは、長時間の録音の処理中に他のアプリの動作が遅くなることがあります。", warning),
                       1);
        layout->addWidget(warning);
    }

    if (state.showsSource) {
        auto* source = new QVBoxLayout;
        source->setSpacing(6);
        auto* heading = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::secondary, 1.0}, this);
        heading->setPlainText("出典とライセンス");
        source->addWidget(heading);
        // diarizationRepositoryURL yields nothing for a hub address it will not link to. In that
        // case the repository name is shown as an unlinked label instead.
        if (const auto url = diarizationRepositoryURL(hubBaseURL)) {
            source->addWidget(linkLabel(diarizationRepository, *url, this));
        } else {
            auto* plain = new StyledLabel(TextStyle::caption, QFont::Normal, {ColorRole::primary, 1.0}, this);
            plain->setPlainText(diarizationRepository);
            source->addWidget(plain);
        }
        source->addWidget(linkLabel(diarizationLicenceName, diarizationLicenceURL, this));
        licences_ = new QPushButton(QStringLiteral("ライセンス表記を見る"), this);
        licences_->setFlat(true);
        licences_->setFont(textFont(TextStyle::caption));
        // Without auto-default, focusing this button does not make it the default, so Return keeps
        // going to confirm, or to cancel when there is no confirm button.
        licences_->setAutoDefault(false);
        licences_->setAccessibleName(licences_->text());
        QPalette link = licences_->palette();
        // The accent colour is resolved against the dialog's own palette and applied as button
        // text, so the flat button reads as a link.
        link.setColor(QPalette::ButtonText, Palette::color(ColorRole::accent, palette()));
        licences_->setPalette(link);
        source->addWidget(licences_, 0, Qt::AlignLeft);
        layout->addLayout(source);
        QObject::connect(licences_, &QPushButton::clicked, this, [this] {
            // The sheet itself is passed as the widget to show the notices over. A missing
            // callback makes the click do nothing.
            if (actions_.showLicences) actions_.showLicences(this);
        });
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QString::fromStdString(state.cancelTitle), this);
    cancel_->setAutoDefault(false);
    cancel_->setAccessibleName(cancel_->text());
    buttons->addWidget(cancel_);
    // This goes to the overridden reject(), which only reports to the host, so the sheet stays
    // open until the host closes it.
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    if (state.showsConfirm) {
        confirm_ = new QPushButton(QString::fromStdString(state.confirmTitle), this);
        confirm_->setDefault(true);
        confirm_->setAccessibleName(confirm_->text());
        buttons->addWidget(confirm_);
        QObject::connect(confirm_, &QPushButton::clicked, this, [this] { accept(); });
    } else {
        // With no confirm button, cancel becomes the default, so Return triggers the cancel
        // action.
        cancel_->setDefault(true);
    }
    layout->addLayout(buttons);
    // 440 wide, padding included; as high as the wrapped texts need there.
    layout->activate();
    setFixedHeight(layout->hasHeightForWidth() ? layout->totalHeightForWidth(440) : layout->sizeHint().height());
}

void SpeakerDiarizationIntroSheet::accept() {
    // canConfirm_ is false only when the state has no confirm button, so a Return that reaches
    // accept() falls back to the cancel action.
    if (!canConfirm_) {
        reject();  // Return closes a sheet that offers nothing to run
        return;
    }
    // micSwitch_ exists only when the state showed the mic option. Otherwise the toggle counts as
    // off. The value is combined with the constructor's showsMicSelfOnlyOption flag, not the
    // state's.
    const bool toggle = micSwitch_ != nullptr && micSwitch_->isChecked();
    if (actions_.confirm) actions_.confirm(diarizationMicIsSelfOnly(showsMicOption_, toggle));
}

void SpeakerDiarizationIntroSheet::reject() {
    // QDialog sends Escape here. Because done() is never called, the dialog's result and
    // visibility are left to the host.
    if (actions_.cancel) actions_.cancel();
}

}  // namespace kestovy::ui
