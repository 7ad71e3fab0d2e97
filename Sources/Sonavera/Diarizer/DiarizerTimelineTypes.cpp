/*
 * Implements the timeline records declared in the header: segment identifiers, the
 * seconds-to-frames conversion, activity evaluation, settings factories and validation, segment
 * merging, the speaker's locked accessors, chunk lookups and the error text. Every DiarizerSpeaker
 * member holds the speaker's own mutex for its whole body, so each single call sees and leaves its
 * lists consistent, but a sequence of calls is not atomic; members that take a callback run it
 * under that lock. A DiarizerSegment draws a new identifier only when constructed, so copies share
 * it.
 */
#include "Sonavera/Diarizer/DiarizerTimelineTypes.hpp"

#include "Host/Text/NumberText.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace sonavera {

namespace {

// Segment identifiers are made on every update (tentative segments are rebuilt each
// time), so they come from a per-thread generator seeded once by the system, not from a
// system call each.
host::UUID newSegmentId() {
    // Built once per thread, on that thread's first call, from a system-random UUID's bytes spread
    // through std::seed_seq; later calls only draw from the generator.
    thread_local std::mt19937_64 generator = [] {
        const auto seed = host::UUID::random().bytes();
        std::seed_seq sequence(seed.begin(), seed.end());
        return std::mt19937_64(sequence);
    }();
    host::UUID::Bytes bytes;
    // Two 64-bit draws give the 16 bytes, least significant byte first: `high` fills bytes 0 to 7
    // and `low` bytes 8 to 15.
    const std::uint64_t high = generator();
    const std::uint64_t low = generator();
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (8 * i));
        bytes[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(low >> (8 * i));
    }
    // Bytes 6 and 8 are overwritten after filling so the version and variant bits always hold,
    // leaving 122 random bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return host::UUID(bytes);
}

// Sums endFrame - startFrame over the list; an empty list gives 0.
template <class Segments>
FrameIndex frameSum(const Segments& segments) {
    FrameIndex total = 0;
    for (const auto& segment : segments) total += segment.length();
    return total;
}

template <class Segments>
float durationSum(const Segments& segments) {
    float total = 0;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

// Moves the last element out before pop_back destroys it; an empty list yields nullopt instead of
// touching back().
template <class T>
std::optional<T> popBack(std::vector<T>& list) {
    if (list.empty()) return std::nullopt;
    T last = std::move(list.back());
    list.pop_back();
    return last;
}

}  // namespace

FrameIndex framesFromSeconds(float seconds, float frameDurationSeconds) {
    // The division happens in float and is only then widened. Example: 0.2 s at 0.08 s frames
    // gives about 2.5, which std::round takes away from zero to 3 frames. A zero frame duration
    // makes the quotient infinite or NaN and throws here, before any validate() runs.
    const double quotient = static_cast<double>(seconds / frameDurationSeconds);
    // 2^63 is the first double outside the range.
    if (!std::isfinite(quotient) || std::fabs(std::round(quotient)) >= 9223372036854775808.0) {
        throw std::invalid_argument("A duration of " + host::Text::swiftDescription(seconds) +
                                    " s is out of range for frames of " +
                                    host::Text::swiftDescription(frameDurationSeconds) + " s.");
    }
    return static_cast<FrameIndex>(std::round(quotient));
}

float evaluateActivity(DiarizerActivityType type, float value) {
    // Sigmoid inputs and NaN pass through unchanged; otherwise the clamped value's log-odds, e.g.
    // 0.5 gives 0, 0.9 gives about 2.197, and 1.0 is clamped to 0.999999 and gives about 13.8
    // instead of infinity.
    if (type == DiarizerActivityType::sigmoids || std::isnan(value)) return value;
    const float x = std::clamp(value, 1e-6f, 0.999999f);
    return std::log(x / (1.0f - x));
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaultConfig(4, 0.08f); }

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

// frameDurationSeconds is assigned before the four setters because each converts its seconds with
// that field. Nothing here calls validate(), so a slot count below one or a negative duration
// passes until a timeline constructor checks it.
DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<FrameIndex> maxStoredFrames, bool storeSegments) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers.value_or(1);
    config.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    config.activityType = activityType;
    config.maxStoredFrames = maxStoredFrames;
    config.storeSegments = storeSegments;
    return config;
}

// Only the slot count, the four frame counts, the stored-frame limit and the frame duration are
// checked; the thresholds and activity type are accepted as given.
void DiarizerTimelineConfig::validate() const {
    if (numSpeakers < 1) throw std::invalid_argument("A timeline needs at least one speaker slot.");
    if (onsetPadFrames < 0 || offsetPadFrames < 0 || minFramesOn < 0 || minFramesOff < 0 ||
        (maxStoredFrames && *maxStoredFrames < 0)) {
        throw std::invalid_argument("Timeline pads, minimum durations and stored frames must not be negative.");
    }
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        throw std::invalid_argument("A timeline's frame duration must be a positive number of seconds.");
    }
}

// Every construction, including each fromTimes call, draws a fresh id from newSegmentId.
DiarizerSegment::DiarizerSegment(int speakerIndex, FrameIndex startFrame, FrameIndex endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : id(newSegmentId()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

DiarizerSegment DiarizerSegment::fromTimes(int speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, framesFromSeconds(startTime, frameDurationSeconds),
                           framesFromSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds,
                           activity);
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    // Example: a 4-frame segment of activity 0.8 absorbing a 2-frame one of 0.2 gets (3.2 + 0.4) /
    // 6 = 0.6. Lengths are read before the range widens; two empty segments give activity 0 rather
    // than a division by zero.
    const auto a = static_cast<float>(length());
    const auto b = static_cast<float>(other.length());
    activity = a + b > 0 ? (activity * a + other.activity * b) / (a + b) : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

DiarizerSpeaker::DiarizerSpeaker(host::UUID id, int index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// The id comes from host::UUID::random(), not from the snapshot, so a restored speaker never
// shares an id with the one snapshotted.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(host::UUID::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

int DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

bool DiarizerSpeaker::renameIf(std::optional<std::string> name,
                               const std::function<bool(const std::optional<std::string>&)>& accept) {
    // `accept` runs while the lock is held, so calling any member of this speaker from it would
    // lock the same non-recursive std::mutex again.
    std::lock_guard guard(lock_);
    if (!accept(name_)) return false;
    name_ = std::move(name);
    return true;
}

void DiarizerSpeaker::reassign(int toSlot) {
    std::lock_guard guard(lock_);
    index_ = toSlot;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentative_ = std::move(segments);
}

void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    std::lock_guard guard(lock_);
    change(finalized_);
}

void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    std::lock_guard guard(lock_);
    change(tentative_);
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    // Without a name the slot is used, e.g. "Speaker 2" for slot 2.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

std::size_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size() + tentative_.size();
}

std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size();
}

std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return tentative_.size();
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    // Tentative segments are preferred; the finalized list is consulted only when there is no
    // tentative one.
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    return durationSum(finalized_) + durationSum(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationSum(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationSum(tentative_);
}

FrameIndex DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return frameSum(finalized_) + frameSum(tentative_);
}

FrameIndex DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return frameSum(finalized_);
}

FrameIndex DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return frameSum(tentative_);
}

void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    // Segments are copied over unchanged, so their isFinalized flags keep the value they were made
    // with.
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}

void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}

// Slot and both lists always come from the snapshot; only the name is kept when keepingName is
// true.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    if (!keepingName) name_ = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    // clear() keeps the allocation for the next round of tentative segments; swapping with an
    // empty vector also releases the storage.
    if (keepingCapacity) {
        tentative_.clear();
    } else {
        std::vector<DiarizerSegment>().swap(tentative_);
    }
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    tentative_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    finalized_.push_back(segment);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    // Takes from the tentative list unless it is empty, matching lastSegment's choice.
    return popBack(tentative_.empty() ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    auto& list = tentative_.empty() ? finalized_ : tentative_;
    // An empty candidate list and a refusing predicate both give nullopt, and neither removes
    // anything.
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    return popBack(list);
}

namespace {

// `frame` counts from the part's first frame. Example: with 4 slots, frame 2, speaker 1 reads
// element 9. frameCount bounds the frame even when the array is longer, and an array shorter than
// frameCount rows also yields 0 rather than reading past its end.
float rowValue(const std::vector<float>& values, FrameIndex frame, FrameIndex frameCount, int speaker,
               int numSpeakers) {
    if (frame < 0 || frame >= frameCount || speaker < 0 || speaker >= numSpeakers) return 0;
    const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
    return index < values.size() ? values[index] : 0.0f;
}

}  // namespace

float DiarizerChunkResult::probability(int speaker, FrameIndex frame, int numSpeakers) const {
    // Reads the finalized rows, bounded by the chunk's finalizedFrameCount rather than by the
    // array's size alone.
    return rowValue(finalizedPredictions, frame, finalizedFrameCount, speaker, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(int speaker, FrameIndex frame, int numSpeakers) const {
    return rowValue(tentativePredictions, frame, tentativeFrameCount, speaker, numSpeakers);
}

DiarizerTimelineError::DiarizerTimelineError(Case c, std::size_t count, int speakerCount)
    : case_(c), count_(count), speakerCount_(speakerCount) {
    // Any case other than misalignedFinalizedPredictions is worded as tentative. Example: 10
    // values for 4 slots gives "The number of finalized predictions (10) isn't a multiple of the
    // speaker count (4)."
    description_ = std::string("The number of ") +
                   (c == Case::misalignedFinalizedPredictions ? "finalized" : "tentative") + " predictions (" +
                   std::to_string(count) + ") isn't a multiple of the speaker count (" +
                   std::to_string(speakerCount) + ").";
}

}  // namespace sonavera
