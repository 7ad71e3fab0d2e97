#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingCapture/CaptureStopEvent.hpp"
#include "KestovyRecordingCapture/RecordingLevelSample.hpp"

#include <functional>
#include <optional>
#include <string>

namespace kestovy {

class RecordingStore;

// What the application model holds of a capture controller. Controllers are
// thread-safe service objects: each call may come from any thread, blocks until done
// and touches the controller's state only under its lock, never while it waits on the
// store, a capture session or a handler. Callers keep one start or stop in flight.
//
// Rules every controller keeps: at most one capture is active; a start while one is
// active adds a warning to that session and throws captureAlreadyActive; a stop
// without one throws noActiveCapture and reports nothing; a stop that gets past that
// check releases the session's recovery protection and returns the controller to idle
// whether it succeeds or not.
class CaptureController {
public:
    virtual ~CaptureController() = default;
    // Creates the session (a generated identifier without `sessionID`) and starts it;
    // returns the record the start wrote.
    virtual Recording start(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date now) = 0;
    // Stops the active capture; returns the final record.
    virtual Recording stop(RecordingStore& store, host::Date now) = 0;
};

// Called for each event of a stop, on the stopping thread; the stop waits for it.
using CaptureStopEventHandler = std::function<void(const CaptureStopEvent&)>;

class CaptureStopProgressReporting : public CaptureController {
public:
    // stoppingCapture first, then the controller's steps, then completed (the call
    // returns) or failed with the error's description (the call throws).
    virtual Recording stop(RecordingStore& store, host::Date now, const CaptureStopEventHandler& eventHandler) = 0;
    Recording stop(RecordingStore& store, host::Date now) override { return stop(store, now, nullptr); }
};

// Called on a capture's writer thread, at most once per 0.08 s per track; must return
// quickly and be safe to call from any thread.
using RecordingLevelHandler = std::function<void(const RecordingLevelSample&)>;

class CaptureLevelReporting {
public:
    virtual ~CaptureLevelReporting() = default;
    // Replaces (or with an empty handler removes) the handler the next start hands to
    // its capture sessions; a running capture keeps the one it started with.
    virtual void setLevelHandler(RecordingLevelHandler handler) = 0;
};

// Why a capture can record no more before it was stopped.
enum class CaptureEndReason {
    soundServerLost,  // the sound server went away and recording could not resume on it
    sourceLost,       // the source went away and no working device took its place
    writeFailed,      // the track's file took no more audio
};

// Called at most once per capture, on any thread, when the capture of `sessionID` ended
// on its own; it still waits for its stop, which saves what it recorded. Must return
// quickly.
using CaptureEndHandler = std::function<void(const std::string& sessionID, CaptureEndReason reason)>;

class CaptureEndReporting {
public:
    virtual ~CaptureEndReporting() = default;
    // Replaces (or with an empty handler removes) the handler the next start hands to
    // its capture; a running capture keeps the one it started with.
    virtual void setCaptureEndHandler(CaptureEndHandler handler) = 0;
};

}  // namespace kestovy
