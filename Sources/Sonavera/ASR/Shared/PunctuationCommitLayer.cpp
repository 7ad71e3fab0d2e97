/*
 * Keeps all mutable state in a shared Core guarded by one mutex; each public operation locks it,
 * cancels any pending debounce timer, edits the committed and ghost strings, and publishes an
 * update through the callback. processPartialText scans the partial's grapheme clusters from the
 * end for a mark: with one, it moves everything through the mark and the white space after it into
 * committed text; without one, it replaces the ghost text and, when commitOnTimeout is set, posts
 * a timer that commits that ghost later. The timer holds only a weak pointer and a generation
 * number, so it does nothing once the layer is gone or after any later operation.
 */
#include "Sonavera/ASR/Shared/PunctuationCommitLayer.hpp"

#include "Host/Concurrency/ThreadExecutor.hpp"
#include "Host/Text/Text.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

namespace sonavera {
namespace {

// Tests only the first Unicode scalar of the string; when firstScalar yields nothing, the answer
// is false.
bool isWhitespaceCharacter(const std::string& character) {
    const auto first = host::Text::firstScalar(character);
    return first && host::Text::isWhitespaceOrNewline(*first);
}

// NaN, both infinities, zero and negatives all give 0 ns, so the debounce fires at once; 0.5 s
// gives 500,000,000 ns.
std::chrono::nanoseconds delayOf(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return {};
    // Beyond about 292 years a steady-clock deadline would overflow; nobody waits that long.
    constexpr double longest = 9.0e18;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds * 1e9, longest)));
}

}  // namespace

// Owned through shared_ptr so that pending timer callbacks can hold a weak_ptr and detect that the
// layer has been destroyed.
struct PunctuationCommitLayer::Core {
    std::chrono::nanoseconds debounceDelay;
    std::set<std::string> marks;
    bool commitOnTimeout;
    const host::Clock& clock;

    std::mutex mutex;
    std::string committedText;
    std::string ghostText;
    host::TimerHandle debounceTimer;
    // Bumped by every cancelTimer; a timer callback compares it with the value captured when it
    // was posted.
    std::uint64_t debounceGeneration = 0;
    UpdateCallback updateCallback;

    Core(std::chrono::nanoseconds delay, std::set<std::string> punctuation, bool commit, const host::Clock& c)
        : debounceDelay(delay), marks(std::move(punctuation)), commitOnTimeout(commit), clock(c) {}

    // Call with the mutex held. A callback already queued or running may not be stopped by cancel,
    // so the generation bump is what makes it give up.
    void cancelTimer() {
        debounceTimer.cancel();
        debounceTimer = {};
        ++debounceGeneration;
    }

    // Runs the callback under the caller's lock. The branches avoid an extra concatenation when
    // either part is empty.
    CommitLayerUpdate publish(std::optional<CommitReason> reason) {
        std::string total = committedText.empty() ? ghostText : ghostText.empty() ? committedText
                                                                                  : committedText + ghostText;
        CommitLayerUpdate update{committedText, ghostText, std::move(total), std::move(reason), clock.now()};
        if (updateCallback) updateCallback(update);
        return update;
    }

    // Joins with one space unless the committed text already ends in a white-space character:
    // committed "Hello." plus ghost "world" gives "Hello. world". lastStart is filled in by
    // graphemeCount and is used as the start of the last character.
    void commitGhost() {
        if (ghostText.empty()) return;
        if (!committedText.empty()) {
            std::size_t lastStart = 0;
            host::Text::graphemeCount(committedText, lastStart);
            if (!isWhitespaceCharacter(committedText.substr(lastStart))) committedText += ' ';
        }
        committedText += ghostText;
        ghostText.clear();
    }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, std::shared_ptr<host::MainExecutor> timerExecutor,
                                               const host::Clock& clock)
    : core_(std::make_shared<Core>(delayOf(debounceTimeout), std::move(punctuationMarks), commitOnTimeout, clock)),
      timerExecutor_(std::move(timerExecutor)) {}

// The executor is a fresh thread executor owned by this layer alone.
PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : PunctuationCommitLayer(debounceTimeout, std::move(punctuationMarks), commitOnTimeout,
                             std::make_shared<host::ThreadExecutor>("commit-timer"), host::SystemClock::shared()) {}

// Cancelling under the lock also bumps the generation, so a callback that is already queued
// returns without committing.
PunctuationCommitLayer::~PunctuationCommitLayer() {
    const std::lock_guard lock(core_->mutex);
    core_->cancelTimer();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    Core& core = *core_;
    const std::lock_guard lock(core.mutex);
    // Cancelling first keeps an earlier debounce from committing ghost text that this partial
    // replaces.
    core.cancelTimer();

    const auto bounds = host::Text::graphemeBoundaries(text);
    const std::size_t count = bounds.size() - 1;
    const auto character = [&](std::size_t i) { return text.substr(bounds[i], bounds[i + 1] - bounds[i]); };
    std::size_t mark = count;
    // Scanning backwards finds the last mark, so all complete clauses commit in one step.
    for (std::size_t i = count; i-- > 0;) {
        if (core.marks.contains(character(i))) {
            mark = i;
            break;
        }
    }
    // No mark: the whole partial replaces the ghost text, and the committed text is left
    // unchanged.
    if (mark == count) {
        core.ghostText = text;
        if (core.commitOnTimeout) {
            // Read after cancelTimer bumped the counter, so only an operation after this one can
            // make the timer stale.
            const std::uint64_t generation = core.debounceGeneration;
            core.debounceTimer = timerExecutor_->postAfter(
                core.debounceDelay, [weak = std::weak_ptr<Core>(core_), generation] {
                    const auto alive = weak.lock();
                    if (!alive) return;
                    const std::lock_guard timerLock(alive->mutex);
                    // A later operation moved the counter on: its cancellation came too late.
                    if (alive->debounceGeneration != generation || alive->ghostText.empty()) return;
                    alive->commitGhost();
                    // Clears the handle only after a commit that actually happened.
                    alive->debounceTimer = {};
                    alive->publish(CommitReason::debounceTimeout());
                });
        }
        return core.publish(std::nullopt);
    }

    // The mark and the white space after it are committed; without any, one space.
    std::size_t rest = mark + 1;
    while (rest < count && isWhitespaceCharacter(character(rest))) ++rest;
    // With marks {","}, "Hi, there" commits "Hi, " and leaves ghost "there", while "Hi,there"
    // commits "Hi," plus the added space. Any earlier ghost is dropped rather than committed,
    // because the partial replaces it.
    core.committedText.append(text, 0, bounds[rest]);
    if (rest == mark + 1) core.committedText.push_back(' ');
    core.ghostText = text.substr(bounds[rest]);
    return core.publish(CommitReason::punctuation(character(mark)));
}

// Commits whatever ghost remains, even without a mark; with an empty ghost, it still publishes the
// end-of-utterance reason.
CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    const std::lock_guard lock(core_->mutex);
    core_->cancelTimer();
    core_->commitGhost();
    return core_->publish(CommitReason::endOfUtterance());
}

// Behaves exactly like processEOU apart from the reason it reports.
CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    const std::lock_guard lock(core_->mutex);
    core_->cancelTimer();
    core_->commitGhost();
    return core_->publish(CommitReason::manualCommit());
}

// Publishes with no reason, so listeners see both texts emptied.
void PunctuationCommitLayer::reset() {
    const std::lock_guard lock(core_->mutex);
    core_->cancelTimer();
    core_->committedText.clear();
    core_->ghostText.clear();
    core_->publish(std::nullopt);
}

// Taking the lock means a replacement never lands in the middle of a publish.
void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    const std::lock_guard lock(core_->mutex);
    core_->updateCallback = std::move(callback);
}

}  // namespace sonavera
