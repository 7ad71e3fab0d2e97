#pragma once

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Time/Clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sonavera {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string mark;  // the punctuation character (one grapheme); empty for the other kinds

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    friend bool operator==(const CommitReason&, const CommitReason&) = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;  // committed text directly followed by the ghost text
    std::optional<CommitReason> lastCommitReason;  // none for a partial text without a mark and for a reset
    host::Date timestamp;
};

// Turns a stream of partial transcripts into committed text, which only grows, and ghost
// text, the tail the next partial may still change. Text is committed at the last
// punctuation mark of a partial, at the end of an utterance, on request, or when no
// partial came for debounceTimeout seconds (if commitOnTimeout). Thread-safe: operations
// run one at a time. The update callback runs inside the layer (under its lock, so
// updates arrive in order) and must not call back into it.
class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // Marks are characters (grapheme clusters). The timer runs on `timerExecutor`, whose
    // clock also stamps the updates; a non-finite or negative timeout counts as 0.
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           std::shared_ptr<host::MainExecutor> timerExecutor, const host::Clock& clock);
    // The same with a private timer thread and the system clock.
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::shared_ptr<host::MainExecutor> timerExecutor_;
};

}  // namespace sonavera
