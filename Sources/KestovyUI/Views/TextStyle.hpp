#pragma once

#include <QFont>

namespace kestovy::ui {

// The text styles the views name, as a size and weight over the application font.
enum class TextStyle { headline, callout, caption, caption2, subheadline, body, title2, title3 };

// The family list puts Noto Sans CJK JP right after the application's family, so
// kanji and kana take the Japanese face even where fontconfig would pick another
// CJK face (the SC one) for the same characters.
QFont textFont(TextStyle style);
QFont textFont(TextStyle style, QFont::Weight weight);
// A font of a given pixel size and weight over the application font (symbols drawn
// in "the system font at size N").
QFont systemFont(int pixelSize, QFont::Weight weight);

// The Japanese face every text falls back to.
inline constexpr const char* japaneseFamily = "Noto Sans CJK JP";

}  // namespace kestovy::ui
