#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyUI/Model/RecordingOperationStatus.hpp"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestovy {

class ModelChangeNotifier;

// What every long operation on a recording keeps while it runs: the busy set of its
// kind, one progress record per session, and how a failure reads. Main executor only;
// each change marks the owning model changed.
class RecordingOperationBookkeeping {
public:
    static constexpr std::string_view failedStepText = "失敗";
    static constexpr std::string_view operationAlreadyActiveMessage = "この録音は別の処理中です";

    explicit RecordingOperationBookkeeping(ModelChangeNotifier& changes) : changes_(changes) {}
    RecordingOperationBookkeeping(const RecordingOperationBookkeeping&) = delete;
    RecordingOperationBookkeeping& operator=(const RecordingOperationBookkeeping&) = delete;

    // The sessions an operation of `kind` runs on. saving and preparingPlaybackMix keep
    // no set (always empty).
    const std::set<std::string>& busySessionIDs(RecordingOperationKind kind) const;
    bool isBusy(RecordingOperationKind kind, const std::string& sessionID) const;
    void insertBusy(RecordingOperationKind kind, const std::string& sessionID);
    void removeBusy(RecordingOperationKind kind, const std::string& sessionID);

    const std::map<std::string, RecordingOperationStatus>& statuses() const { return statuses_; }
    std::optional<RecordingOperationStatus> status(const std::string& sessionID) const;
    // Stores the session's record. It keeps the startedAt of the record already held
    // for the session, whatever its kind; `now` only when there is none. A progress is
    // limited to 0...1 (NaN counts as 0).
    void setStatus(const std::string& sessionID, RecordingOperationKind kind, std::string detail,
                   std::optional<double> progress, std::optional<std::string> stepText, host::Date now);
    // The failed form: the detail, no progress, the step "失敗".
    void setFailedStatus(const std::string& sessionID, RecordingOperationKind kind, std::string detail, host::Date now);
    void removeStatus(const std::string& sessionID);

    // The running operation the tray shows: the captured session's, else the selected
    // one's, else the first running one in session order, else the first failed one;
    // none when there is no record.
    std::optional<RecordingOperationStatus> activeStatus(const std::optional<std::string>& activeSessionID,
                                                         const std::optional<std::string>& selectedSessionID) const;

    static double clampedFraction(double fraction);
    // The text a failure shows: "この録音は別の処理中です" for a session held by another
    // operation, otherwise the error's own description.
    static std::string failureDescription(const std::exception& error);
    static std::string failureDescription(const std::exception_ptr& error);

private:
    std::set<std::string>* mutableSet(RecordingOperationKind kind);

    ModelChangeNotifier& changes_;
    std::set<std::string> exporting_;
    std::set<std::string> transcribing_;
    std::set<std::string> summarizing_;
    std::set<std::string> proofreading_;
    std::set<std::string> diarizing_;
    std::map<std::string, RecordingOperationStatus> statuses_;
};

}  // namespace kestovy
