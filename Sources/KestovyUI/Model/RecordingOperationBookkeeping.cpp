/*
 * Tracks long operations on recordings for the UI. One set of busy session IDs is kept per kind
 * that has one, and one status record per session in a map ordered by session ID. Every mutator
 * calls `markChanged` on the shared notifier only when the stored data actually changes. Repeated
 * inserts, removals of absent IDs and identical statuses stay silent. `activeStatus` picks the
 * record the tray shows. The static `failureDescription` overloads turn an error into display
 * text.
 */
#include "KestovyUI/Model/RecordingOperationBookkeeping.hpp"

#include "KestovyRecordingStore/RecordingStoreError.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestovy {

std::set<std::string>* RecordingOperationBookkeeping::mutableSet(RecordingOperationKind kind) {
    switch (kind) {
    case RecordingOperationKind::exporting:
        return &exporting_;
    case RecordingOperationKind::transcribing:
        return &transcribing_;
    case RecordingOperationKind::summarizing:
        return &summarizing_;
    case RecordingOperationKind::proofreading:
        return &proofreading_;
    case RecordingOperationKind::diarizing:
        return &diarizing_;
    case RecordingOperationKind::saving:
    // These two kinds keep no busy set. Inserting or removing one does nothing and marks no
    // change.
    case RecordingOperationKind::preparingPlaybackMix:
        return nullptr;
    }
    return nullptr;
}

const std::set<std::string>& RecordingOperationBookkeeping::busySessionIDs(RecordingOperationKind kind) const {
    // Kinds with no set return this shared empty set, so callers always get a valid reference.
    static const std::set<std::string> none;
    const auto* set = const_cast<RecordingOperationBookkeeping*>(this)->mutableSet(kind);
    return set ? *set : none;
}

bool RecordingOperationBookkeeping::isBusy(RecordingOperationKind kind, const std::string& sessionID) const {
    return busySessionIDs(kind).contains(sessionID);
}

void RecordingOperationBookkeeping::insertBusy(RecordingOperationKind kind, const std::string& sessionID) {
    // `insert(...).second` is false for an ID already present, so a repeated insert marks no
    // change.
    if (auto* set = mutableSet(kind); set && set->insert(sessionID).second) {
        changes_.markChanged();
    }
}

void RecordingOperationBookkeeping::removeBusy(RecordingOperationKind kind, const std::string& sessionID) {
    if (auto* set = mutableSet(kind); set && set->erase(sessionID) > 0) {
        changes_.markChanged();
    }
}

std::optional<RecordingOperationStatus> RecordingOperationBookkeeping::status(const std::string& sessionID) const {
    const auto found = statuses_.find(sessionID);
    return found == statuses_.end() ? std::nullopt : std::optional(found->second);
}

double RecordingOperationBookkeeping::clampedFraction(double fraction) {
    if (std::isnan(fraction)) {
        return 0;
    }
    return std::clamp(fraction, 0.0, 1.0);
}

void RecordingOperationBookkeeping::setStatus(const std::string& sessionID, RecordingOperationKind kind,
                                              std::string detail, std::optional<double> progress,
                                              std::optional<std::string> stepText, host::Date now) {
    const auto existing = statuses_.find(sessionID);
    // A session's first status takes `now`. Later calls keep the first startedAt, even when the
    // kind changes, so elapsed time counts from the first operation.
    const host::Date startedAt = existing == statuses_.end() ? now : existing->second.startedAt;
    if (progress) {
        // A progress of 1.7 is stored as 1.0, and NaN as 0.
        progress = clampedFraction(*progress);
    }
    RecordingOperationStatus status{sessionID, kind, std::move(detail), progress, std::move(stepText), startedAt};
    if (existing != statuses_.end()) {
        // An identical record returns early, so re-posting the same step or progress does not
        // notify.
        if (existing->second == status) {
            return;
        }
        existing->second = std::move(status);
    } else {
        statuses_.emplace(sessionID, std::move(status));
    }
    changes_.markChanged();
}

void RecordingOperationBookkeeping::setFailedStatus(const std::string& sessionID, RecordingOperationKind kind,
                                                    std::string detail, host::Date now) {
    setStatus(sessionID, kind, std::move(detail), std::nullopt, std::string(failedStepText), now);
}

void RecordingOperationBookkeeping::removeStatus(const std::string& sessionID) {
    if (statuses_.erase(sessionID) > 0) {
        changes_.markChanged();
    }
}

std::optional<RecordingOperationStatus> RecordingOperationBookkeeping::activeStatus(
    const std::optional<std::string>& activeSessionID, const std::optional<std::string>& selectedSessionID) const {
    for (const auto* candidate : {&activeSessionID, &selectedSessionID}) {
        if (*candidate) {
            if (auto found = status(**candidate)) {
                return found;
            }
        }
    }
    // Of the others, one that runs before one that failed and runs no more.
    for (const auto& entry : statuses_) {
        if (entry.second.stepText != failedStepText) {
            return entry.second;
        }
    }
    if (statuses_.empty()) {
        return std::nullopt;
    }
    // At this point every record is a failed one, so the one with the lowest session ID is shown.
    return statuses_.begin()->second;
}

std::string RecordingOperationBookkeeping::failureDescription(const std::exception& error) {
    if (const auto* storeError = dynamic_cast<const RecordingStoreError*>(&error);
        storeError && storeError->errorCase() == RecordingStoreError::Case::operationAlreadyActive) {
        return std::string(operationAlreadyActiveMessage);
    }
    return error.what();
}

std::string RecordingOperationBookkeeping::failureDescription(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the stored exception is inspected. A `std::exception` goes to the
        // other overload; anything else gets a fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return failureDescription(caught);
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace kestovy
