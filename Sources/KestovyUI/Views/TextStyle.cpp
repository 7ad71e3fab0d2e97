#include "KestovyUI/Views/TextStyle.hpp"

#include <QGuiApplication>
#include <QStringList>

namespace kestovy::ui {
namespace {

struct StyleMetrics {
    int pixelSize;
    QFont::Weight weight;
};

// Pixel sizes one step above the points these styles have on the original desktop,
// where a point is a pixel at 1×; at Linux's 96 dpi the same sizes read smaller.
StyleMetrics metrics(TextStyle style) {
    switch (style) {
        case TextStyle::headline: return {14, QFont::DemiBold};
        case TextStyle::body: return {14, QFont::Normal};
        case TextStyle::callout: return {13, QFont::Normal};
        case TextStyle::subheadline: return {12, QFont::Normal};
        case TextStyle::caption: return {11, QFont::Normal};
        case TextStyle::caption2: return {11, QFont::Normal};
        case TextStyle::title3: return {16, QFont::Normal};
        case TextStyle::title2: return {18, QFont::Normal};
    }
    return {14, QFont::Normal};
}

}  // namespace

QFont systemFont(int pixelSize, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    QString family = font.family();
    QStringList families;
    // A CJK face of another region as the application font would still draw kanji
    // in that region's forms; the Japanese face takes its place.
    if (!(family.contains(QLatin1String("CJK")) && !family.contains(QLatin1String(" JP")))) {
        families << family;
    }
    families << QString::fromLatin1(japaneseFamily);
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont textFont(TextStyle style) {
    const auto m = metrics(style);
    return systemFont(m.pixelSize, m.weight);
}

QFont textFont(TextStyle style, QFont::Weight weight) {
    return systemFont(metrics(style).pixelSize, weight);
}

}  // namespace kestovy::ui
