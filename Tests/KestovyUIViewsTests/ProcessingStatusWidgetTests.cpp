/*
 * Tests for the recording status badge and the inline operation pill. The first test lays out a
 * sheet of seven badge statuses and three pills in each palette and compares snapshots. The second
 * paints straight into a QImage. It checks the returned rectangles against the size functions and
 * uses pixelsNear to see which palette colour a painter used. One VirtualClock, never advanced
 * here, is shared by every pill so their time-driven drawing stays fixed.
 */
#include "Host/Time/Clock.hpp"
#include "KestovyUI/Views/InlineStatusPillPainter.hpp"
#include "KestovyUI/Views/Palette.hpp"
#include "KestovyUI/Views/StatusBadgePainter.hpp"
#include "Support/UISnapshot.hpp"

#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace kestovy::ui {
namespace {
namespace KESTOVY_UNITY_ID {

// It lives at namespace scope so every pill and painter call sees the same time.
host::VirtualClock frozenClock;

// Only session, kind and step are set; every other field keeps its default.
RecordingOperationStatus record(RecordingOperationKind kind, std::optional<std::string> step) {
    RecordingOperationStatus status;
    status.sessionID = "s";
    status.kind = kind;
    status.stepText = std::move(step);
    return status;
}

// Counts pixels near a colour, to tell which colour a painter used.
int pixelsNear(const QImage& image, const QColor& color) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when it is nearly opaque and each channel is within 39 of the
            // target's. For a red channel of 255, that accepts 216 to 255.
            if (c.alpha() > 200 && std::abs(c.red() - color.red()) < 40 && std::abs(c.green() - color.green()) < 40
                && std::abs(c.blue() - color.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

TEST(ProcessingStatusWidgets, BadgesAndPillsInBothAppearances) {
    for (const bool dark : {false, true}) {
        // A fresh sheet per appearance; autoFillBackground paints the palette's background behind
        // the widgets.
        QWidget sheet;
        sheet.setPalette(dark ? Palette::dark() : Palette::light());
        sheet.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&sheet);
        for (const auto status : {RecordingStatus::recording, RecordingStatus::processing, RecordingStatus::ready,
                                  RecordingStatus::transcribing, RecordingStatus::transcribed,
                                  RecordingStatus::summarized, RecordingStatus::failed}) {
            auto* badge = new StatusBadge;
            badge->setStatus(status);
            layout->addWidget(badge, 0, Qt::AlignLeft);
        }
        // A step count, no step, and the 失敗 step, so both running and failed pills appear.
        for (const auto& status : {record(RecordingOperationKind::transcribing, "2/5"),
                                   record(RecordingOperationKind::summarizing, std::nullopt),
                                   record(RecordingOperationKind::diarizing, "失敗")}) {
            auto* pill = new ProcessingInlineStatus(frozenClock);
            pill->setStatus(status);
            layout->addWidget(pill, 0, Qt::AlignLeft);
        }
        test::expectSnapshot(sheet, dark ? "status-badges-dark" : "status-badges-light");
    }
}

TEST(ProcessingStatusWidgets, PaintersDrawWhereAndInWhatColourTheySay) {
    const QPalette palette = Palette::light();
    QImage image(240, 40, QImage::Format_ARGB32_Premultiplied);
    // A white field means any near-colour pixel must come from the painter.
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        const QRectF badge = paintStatusBadge(painter, QPointF(10, 5), RecordingStatus::failed, palette);
        // The returned rectangle is the origin plus statusBadgeSize of the same status.
        EXPECT_EQ(badge, QRectF(QPointF(10, 5), QSizeF(statusBadgeSize(RecordingStatus::failed))));
    }
    EXPECT_GT(pixelsNear(image, Palette::color(ColorRole::danger, palette)), 10);
    // The origin is at x=10, so the pixel at x=5 must still be white.
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));  // nothing left of the origin

    // A failed pill's text is red; a running one's the accent. A narrow width elides it.
    const auto failed = record(RecordingOperationKind::summarizing, "失敗");
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        const QRectF pill = paintInlineStatusPill(painter, QPointF(0, 0), failed, palette, frozenClock);
        EXPECT_EQ(pill.size(), QSizeF(inlineStatusPillSize(failed)));
        // With a maximum width of 30 passed, the returned width is clamped to 30.
        EXPECT_EQ(paintInlineStatusPill(painter, QPointF(0, 0), failed, palette, frozenClock, 30.0).width(), 30);
    }
    EXPECT_GT(pixelsNear(image, Palette::color(ColorRole::red, palette)), 10);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        paintInlineStatusPill(painter, QPointF(0, 0), record(RecordingOperationKind::summarizing, "1/2"), palette,
                              frozenClock);
    }
    // A "1/2" step is running: no red pixels, and accent pixels instead.
    EXPECT_EQ(pixelsNear(image, Palette::color(ColorRole::red, palette)), 0);
    EXPECT_GT(pixelsNear(image, Palette::color(ColorRole::accent, palette)), 10);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::ui
