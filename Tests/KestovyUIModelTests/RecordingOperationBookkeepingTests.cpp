/*
 * Tests RecordingOperationBookkeeping, which keeps per-session operation statuses and per-kind
 * busy sets, and reports changes through a ModelChangeNotifier on a ManualExecutor. Repeated
 * setStatus calls for one session update a single record but keep its first start time. A failed
 * status drops progress, and removing a status lets the next one start fresh. activeStatus prefers
 * the captured session, then the current one, then running statuses before failed ones in session
 * order. The static helpers clamp progress fractions and turn store errors or exceptions into
 * display text.
 */
#include "KestovyUI/Model/RecordingOperationBookkeeping.hpp"

#include "Host/Concurrency/ManualExecutor.hpp"
#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace kestovy {
namespace {

TEST(RecordingOperationBookkeepingTest, RecordsKeepTheFirstStartTimeAndClampProgress) {
    host::ManualExecutor executor;
    ModelChangeNotifier changes(executor);
    RecordingOperationBookkeeping book(changes);

    // The second call changes kind, message and progress, and its 1.7 is clamped to 1.0; the start
    // time stays 100 because the session already had a record.
    book.setStatus("s", RecordingOperationKind::transcribing, "a", 0.2, "1/3", host::Date{100});
    book.setStatus("s", RecordingOperationKind::diarizing, "b", 1.7, std::nullopt, host::Date{250});
    auto status = book.status("s");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->startedAt, host::Date{100}) << "kept whatever the kind";
    EXPECT_EQ(status->kind, RecordingOperationKind::diarizing);
    EXPECT_EQ(status->progress, 1.0);

    // Negative values and NaN become 0, positive infinity becomes 1, and values in range pass
    // through, e.g. 0.25 stays 0.25.
    for (const auto& [in, out] : std::vector<std::pair<double, double>>{
             {-0.5, 0}, {0.25, 0.25}, {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 1}}) {
        EXPECT_EQ(RecordingOperationBookkeeping::clampedFraction(in), out);
    }

    // A failure keeps the session's original start time of 100, clears progress and sets the
    // detail to a fixed failure label, with the given text as the message.
    book.setFailedStatus("s", RecordingOperationKind::diarizing, "boom", host::Date{300});
    EXPECT_EQ(book.status("s"), (RecordingOperationStatus{"s", RecordingOperationKind::diarizing, "boom",
                                                          std::nullopt, "失敗", host::Date{100}}));
    book.removeStatus("s");
    book.setStatus("s", RecordingOperationKind::saving, "c", std::nullopt, std::nullopt, host::Date{400});
    EXPECT_EQ(book.status("s")->startedAt, host::Date{400}) << "a new record after removal starts now";
}

TEST(RecordingOperationBookkeepingTest, BusySetsPerKindAndTheActiveStatus) {
    host::ManualExecutor executor;
    ModelChangeNotifier changes(executor);
    RecordingOperationBookkeeping book(changes);
    // Busy entries are keyed by both kind and session, so marking "x" busy for summarizing says
    // nothing about transcribing.
    book.insertBusy(RecordingOperationKind::summarizing, "x");
    book.insertBusy(RecordingOperationKind::saving, "x");
    EXPECT_TRUE(book.isBusy(RecordingOperationKind::summarizing, "x"));
    EXPECT_FALSE(book.isBusy(RecordingOperationKind::transcribing, "x"));
    EXPECT_TRUE(book.busySessionIDs(RecordingOperationKind::saving).empty());
    book.removeBusy(RecordingOperationKind::summarizing, "x");
    EXPECT_FALSE(book.isBusy(RecordingOperationKind::summarizing, "x"));

    EXPECT_EQ(book.activeStatus("a", "b"), std::nullopt);
    // Statuses are inserted in the order c, b, a, yet "a" is returned as the first one below, so
    // the lookup follows session ID order, not insertion order.
    for (const char* id : {"c", "b", "a"}) {
        book.setStatus(id, RecordingOperationKind::exporting, id, std::nullopt, std::nullopt, host::Date{});
    }
    EXPECT_EQ(book.activeStatus("a", "b")->sessionID, "a");
    // "z" has no status, so the lookup falls through to the second argument "b".
    EXPECT_EQ(book.activeStatus("z", "b")->sessionID, "b");
    // Neither argument has a status, so the first status in session order is used.
    EXPECT_EQ(book.activeStatus(std::nullopt, "z")->sessionID, "a") << "first in session order";

    // Of the others, one that runs comes before one that failed.
    book.setFailedStatus("a", RecordingOperationKind::summarizing, "short", host::Date{});
    // Once "a" has failed, the running "b" is preferred over it even though "a" comes first.
    EXPECT_EQ(book.activeStatus(std::nullopt, "z")->sessionID, "b");
    book.setFailedStatus("b", RecordingOperationKind::summarizing, "short", host::Date{});
    book.setFailedStatus("c", RecordingOperationKind::summarizing, "short", host::Date{});
    EXPECT_EQ(book.activeStatus(std::nullopt, "z")->sessionID, "a") << "only failures: the first";
    // The captured session's status is returned even when it has failed and "b" has also failed.
    EXPECT_EQ(book.activeStatus("c", "b")->sessionID, "c") << "the captured session's, failed or not";
}

TEST(RecordingOperationBookkeepingTest, FailureTexts) {
    // An operation-already-active error gets a fixed text of its own. Other store errors fall back
    // to what(), and an exception_ptr holding a plain runtime_error yields its message.
    EXPECT_EQ(RecordingOperationBookkeeping::failureDescription(
                  RecordingStoreError::operationAlreadyActive("s", "transcribing")),
              "この録音は別の処理中です");
    const auto notFound = RecordingStoreError::notFound("s");
    EXPECT_EQ(RecordingOperationBookkeeping::failureDescription(notFound), notFound.what());
    EXPECT_EQ(RecordingOperationBookkeeping::failureDescription(std::make_exception_ptr(std::runtime_error("x"))), "x");
}

}  // namespace
}  // namespace kestovy
