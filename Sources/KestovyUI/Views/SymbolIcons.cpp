/*
 * Maps symbol names to single-colour icons, taken from built-in SVG text or from files of the
 * installed Adwaita icon theme. Lookup is a linear search of a fixed table. Each symbol's SVG is
 * parsed at most once, and the resulting renderer, or its failure, is kept for the rest of the
 * process. pixmap() renders that shape at the device's pixel ratio and recolours it with the
 * requested colour. resolves() and source() let callers check whether a symbol can be drawn and
 * where it comes from.
 */
#include "KestovyUI/Views/SymbolIcons.hpp"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <QSvgRenderer>

#include <array>

namespace kestovy::ui {
namespace {

// In every table entry exactly one of adwaita and builtin is set. renderer() tries builtin first.
struct Entry {
    std::string_view symbol;
    const char* adwaita;  // path under icons/Adwaita/scalable, or nullptr
    const char* builtin;  // our SVG, or nullptr
};

// Ours where Adwaita has no image of the same meaning; 16 × 16 like Adwaita's.
constexpr const char* recordCircleSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<circle cx="8" cy="8" r="6.25" fill="none" stroke="#000" stroke-width="1.5"/>)"
    R"(<circle cx="8" cy="8" r="3.5" fill="#000"/></svg>)";
constexpr const char* hourglassSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<path d="M3 1h10v1.5h-1v1.2c0 1.6-1.4 3.1-2.8 4.3 1.4 1.2 2.8 2.7 2.8 4.3v1.2h1V15H3v-1.5h1v-1.2)"
    R"(c0-1.6 1.4-3.1 2.8-4.3C5.4 6.8 4 5.3 4 3.7V2.5H3zm2.5 1.5v1.2c0 .9.9 2 2.5 3.3 1.6-1.3 2.5-2.4 2.5-3.3V3z)"
    R"(m2.5 6.8c-1.6 1.3-2.5 2.4-2.5 3.3v.9h5v-.9c0-.9-.9-2-2.5-3.3z" fill="#000"/></svg>)";
constexpr const char* textBubbleSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<path d="M3 1.5h10A2.5 2.5 0 0 1 15.5 4v6a2.5 2.5 0 0 1-2.5 2.5H7.2L3.6 15v-2.5H3A2.5 2.5 0 0 1 .5 10V4)"
    R"(A2.5 2.5 0 0 1 3 1.5zm0 1.5a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.1v1.2L6.8 11H13a1 1 0 0 0 1-1V4a1 1 0 0 0-1-1z)"
    R"(M4 5h8v1.3H4zm0 2.6h5.5v1.3H4z" fill="#000"/></svg>)";
constexpr const char* xmarkOctagonSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<path d="M5.1.5h5.8l4.6 4.6v5.8l-4.6 4.6H5.1L.5 10.9V5.1zm.8 3.9L4.4 5.9 6.5 8l-2.1 2.1 1.5 1.5L8 9.5)"
    R"(l2.1 2.1 1.5-1.5L9.5 8l2.1-2.1-1.5-1.5L8 6.5z" fill="#000" fill-rule="evenodd"/></svg>)";

// Also used for waveform.path and waveform.path.ecg.
constexpr const char* waveformSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16"><g fill="#000">)"
    R"(<rect x="1" y="6" width="1.6" height="4" rx=".8"/><rect x="4" y="3.5" width="1.6" height="9" rx=".8"/>)"
    R"(<rect x="7.2" y="1" width="1.6" height="14" rx=".8"/><rect x="10.4" y="4.5" width="1.6" height="7" rx=".8"/>)"
    R"(<rect x="13.4" y="6.5" width="1.6" height="3" rx=".8"/></g></svg>)";
constexpr const char* waveformCircleSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16"><g fill="#000">)"
    R"(<path d="M8 .5a7.5 7.5 0 1 1 0 15 7.5 7.5 0 0 1 0-15zM8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2z"/>)"
    R"(<rect x="4.2" y="6.5" width="1.3" height="3" rx=".65"/><rect x="6.5" y="4.5" width="1.3" height="7" rx=".65"/>)"
    R"(<rect x="8.8" y="5.5" width="1.3" height="5" rx=".65"/><rect x="11" y="7" width="1.3" height="2" rx=".65"/></g></svg>)";
constexpr const char* radiowavesSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<circle cx="8" cy="8" r="2" fill="#000"/><g fill="none" stroke="#000" stroke-width="1.4" stroke-linecap="round">)"
    R"(<path d="M4.6 4.6a4.8 4.8 0 0 0 0 6.8M11.4 4.6a4.8 4.8 0 0 1 0 6.8M2.2 2.2a8.2 8.2 0 0 0 0 11.6M13.8 2.2a8.2 8.2 0 0 1 0 11.6"/>)"
    R"(</g></svg>)";
// Also used for person.2.slash.
constexpr const char* peopleSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16"><g fill="#000">)"
    R"(<circle cx="5.5" cy="5" r="2.5"/><path d="M1 13.5c0-2.5 2-4.5 4.5-4.5S10 11 10 13.5z"/>)"
    R"(<circle cx="11" cy="5.5" r="2"/><path d="M11 9.2c2.2 0 4 1.8 4 4.3h-4c0-1.6-.6-3-1.6-4a3.9 3.9 0 0 1 1.6-.3z"/></g></svg>)";

constexpr const char* questionmarkCircleSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<circle cx="8" cy="8" r="6.6" fill="none" stroke="#000" stroke-width="1.3"/>)"
    R"(<path d="M5.9 6.1a2.1 2.1 0 1 1 3 1.9c-.6.3-.9.7-.9 1.3v.5" fill="none" stroke="#000" stroke-width="1.4" stroke-linecap="round"/>)"
    R"(<circle cx="8" cy="11.7" r=".9" fill="#000"/></svg>)";

constexpr const char* rectangleStackSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16"><g fill="#000">)"
    R"(<rect x="4" y="1" width="8" height="1.4" rx=".7"/><rect x="2.5" y="3.6" width="11" height="1.4" rx=".7"/>)"
    R"(<path d="M3 6.3h10A1.5 1.5 0 0 1 14.5 7.8v5.7A1.5 1.5 0 0 1 13 15H3a1.5 1.5 0 0 1-1.5-1.5V7.8A1.5 1.5 0 0 1 3 6.3z"/></g></svg>)";

constexpr const char* tagSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">)"
    R"(<path d="M2 2.8v4.6l6.8 6.8 5.4-5.4L7.4 2H2.8a.8.8 0 0 0-.8.8z" fill="none" stroke="#000" stroke-width="1.4" stroke-linejoin="round"/>)"
    R"(<circle cx="5" cy="5" r="1.2" fill="#000"/></svg>)";

// The array size must equal the number of initializers. A bigger size would fill the extra slots
// with value-initialized entries that find() would still search. Each symbol name appears once.
// Several names share an SVG or an Adwaita file, but each name still gets its own cached renderer.
constexpr std::array<Entry, 62> table{{
    {"waveform", nullptr, waveformSvg},
    {"waveform.circle", nullptr, waveformCircleSvg},
    {"dot.radiowaves.left.and.right", nullptr, radiowavesSvg},
    {"person.2.wave.2", nullptr, peopleSvg},
    {"externaldrive", "devices/drive-harddisk-symbolic.svg", nullptr},
    {"wand.and.sparkles", "status/starred-symbolic.svg", nullptr},
    {"square.and.arrow.up", "actions/document-send-symbolic.svg", nullptr},
    {"record.circle", nullptr, recordCircleSvg},
    {"record.circle.fill", "actions/media-record-symbolic.svg", nullptr},
    {"clock", "actions/document-open-recent-symbolic.svg", nullptr},
    {"hourglass", nullptr, hourglassSvg},
    {"stop.fill", "actions/media-playback-stop-symbolic.svg", nullptr},
    {"lock", "status/changes-prevent-symbolic.svg", nullptr},
    {"rectangle.split.2x1", "actions/view-dual-symbolic.svg", nullptr},
    {"gearshape", "emblems/emblem-system-symbolic.svg", nullptr},
    {"lock.shield", "status/channel-secure-symbolic.svg", nullptr},
    {"arrow.down.circle", "places/folder-download-symbolic.svg", nullptr},
    {"network", "places/network-workgroup-symbolic.svg", nullptr},
    {"key", "status/dialog-password-symbolic.svg", nullptr},
    {"trash", "places/user-trash-symbolic.svg", nullptr},
    {"arrow.counterclockwise", "actions/edit-undo-symbolic.svg", nullptr},
    {"book.closed", "legacy/accessories-dictionary-symbolic.svg", nullptr},
    {"arrow.triangle.2.circlepath", "actions/view-refresh-symbolic.svg", nullptr},
    {"power", "actions/system-shutdown-symbolic.svg", nullptr},
    {"calendar", "mimetypes/x-office-calendar-symbolic.svg", nullptr},
    {"timer", "status/alarm-symbolic.svg", nullptr},
    {"checkmark.circle", "emblems/emblem-ok-symbolic.svg", nullptr},
    {"text.bubble", nullptr, textBubbleSvg},
    {"doc.text", "mimetypes/x-office-document-symbolic.svg", nullptr},
    {"text.badge.checkmark", "actions/tools-check-spelling-symbolic.svg", nullptr},
    {"exclamationmark.triangle", "status/dialog-warning-symbolic.svg", nullptr},
    {"exclamationmark.triangle.fill", "status/dialog-warning-symbolic.svg", nullptr},
    {"info.circle", "status/dialog-information-symbolic.svg", nullptr},
    {"info.circle.fill", "status/dialog-information-symbolic.svg", nullptr},
    {"questionmark.circle", nullptr, questionmarkCircleSvg},
    {"checkmark.seal.fill", "emblems/emblem-ok-symbolic.svg", nullptr},
    {"xmark.octagon", nullptr, xmarkOctagonSvg},
    {"mic", "devices/audio-input-microphone-symbolic.svg", nullptr},
    {"speaker.wave.2", "status/audio-volume-high-symbolic.svg", nullptr},
    {"speaker.slash", "status/audio-volume-muted-symbolic.svg", nullptr},
    {"checkmark.shield", "status/security-high-symbolic.svg", nullptr},
    // The library detail pane.
    {"pencil", "actions/document-edit-symbolic.svg", nullptr},
    {"arrow.uturn.backward", "actions/edit-undo-symbolic.svg", nullptr},
    {"checkmark", "actions/object-select-symbolic.svg", nullptr},
    {"xmark", "ui/window-close-symbolic.svg", nullptr},
    {"folder", "places/folder-symbolic.svg", nullptr},
    {"play.fill", "actions/media-playback-start-symbolic.svg", nullptr},
    {"pause.fill", "actions/media-playback-pause-symbolic.svg", nullptr},
    {"backward.end.fill", "actions/media-skip-backward-symbolic.svg", nullptr},
    {"rectangle.stack", nullptr, rectangleStackSvg},
    {"waveform.path", nullptr, waveformSvg},
    {"waveform.path.ecg", nullptr, waveformSvg},
    {"wand.and.stars", "status/starred-symbolic.svg", nullptr},
    {"checkmark.circle.fill", "emblems/emblem-ok-symbolic.svg", nullptr},
    {"circle", "ui/radio-symbolic.svg", nullptr},
    // The library window's list and command bar.
    {"arrow.clockwise", "actions/view-refresh-symbolic.svg", nullptr},
    {"square.and.arrow.down", "actions/document-open-symbolic.svg", nullptr},
    {"magnifyingglass", "actions/system-search-symbolic.svg", nullptr},
    // The transcription dictionary.
    {"textformat", "actions/insert-text-symbolic.svg", nullptr},
    {"tag", nullptr, tagSvg},
    // The conversation section.
    {"doc.on.doc", "actions/edit-copy-symbolic.svg", nullptr},
    {"person.2.slash", nullptr, peopleSvg},
}};

// Linear search over all 62 entries. Returns nullptr for any name not in the table.
const Entry* find(std::string_view symbol) {
    for (const auto& entry : table) {
        if (entry.symbol == symbol) return &entry;
    }
    return nullptr;
}

// QStandardPaths::locate returns the first match in the generic data directories, or an empty
// string when the theme file is missing everywhere.
QString adwaitaPath(const char* relative) {
    return QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                  QStringLiteral("icons/Adwaita/scalable/") + QLatin1String(relative));
}

// Parsed once per symbol; the GUI thread is the only caller.
QSvgRenderer* renderer(const Entry& entry) {
    // The cache is keyed by symbol name and is never cleared. It holds null for symbols whose SVG
    // failed to load.
    static QHash<QString, QSvgRenderer*> renderers;
    const QString key = QString::fromUtf8(entry.symbol.data(), static_cast<qsizetype>(entry.symbol.size()));
    // A cached null counts as a hit, so a missing Adwaita file is not looked for again until the
    // process restarts.
    if (auto found = renderers.constFind(key); found != renderers.constEnd()) return found.value();
    QByteArray data;
    if (entry.builtin != nullptr) {
        data = QByteArray(entry.builtin);
    } else if (QString path = adwaitaPath(entry.adwaita); !path.isEmpty()) {
        QFile file(path);
        // A file that cannot be opened leaves the data empty, and the renderer built from it is
        // invalid.
        if (file.open(QIODevice::ReadOnly)) data = file.readAll();
    }
    auto* svg = new QSvgRenderer(data);
    // Invalid renderers are deleted and stored as null, so callers see one result for both "not
    // installed" and "unparseable".
    if (!svg->isValid()) {
        delete svg;
        svg = nullptr;
    }
    renderers.insert(key, svg);
    return svg;
}

}  // namespace

// True only for a known symbol whose SVG parsed. As a side effect, the first call loads and caches
// the renderer.
bool SymbolIcons::resolves(std::string_view symbol) {
    const Entry* entry = find(symbol);
    return entry != nullptr && renderer(*entry) != nullptr;
}

QPixmap SymbolIcons::pixmap(std::string_view symbol, int size, const QColor& color, qreal devicePixelRatio) {
    const Entry* entry = find(symbol);
    QSvgRenderer* svg = entry != nullptr ? renderer(*entry) : nullptr;
    // An unknown or unloadable symbol, or a size of zero or less, yields a null QPixmap.
    if (svg == nullptr || size <= 0) return {};
    // The image is made in device pixels. For example, size 12 at ratio 2.0 gives a 24 × 24 image,
    // which the ratio set below shows at 12 logical pixels.
    const int pixels = qRound(size * devicePixelRatio);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg->render(&painter, QRectF(0, 0, pixels, pixels));
        // Symbolic images carry one colour: keep their shape, take the view's colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // SourceIn keeps the fill only where the SVG drew something, with the SVG's coverage as
        // alpha. The result is the shape's outline and antialiasing in the requested colour, and
        // the colour's own alpha carries through.
        painter.fillRect(image.rect(), color);
    }
    QPixmap result = QPixmap::fromImage(std::move(image));
    // Without the ratio, a high-density pixmap would be drawn at twice its logical size.
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

std::vector<std::string_view> SymbolIcons::symbols() {
    std::vector<std::string_view> names;
    // In table order, one name per entry.
    for (const auto& entry : table) names.push_back(entry.symbol);
    return names;
}

QString SymbolIcons::source(std::string_view symbol) {
    const Entry* entry = find(symbol);
    if (entry == nullptr) return {};
    if (entry->builtin != nullptr) {
        // Built-in icons report a "builtin:" tag followed by the symbol name, not a path.
        return QStringLiteral("builtin:") + QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size()));
    }
    // For theme icons this is the located file path. It is empty when the file is not installed,
    // and for unknown symbols the function has already returned empty.
    return adwaitaPath(entry->adwaita);
}

}  // namespace kestovy::ui
