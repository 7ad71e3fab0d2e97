/*
 * Holds the application's UI state. It is built only through make: the constructor fills in
 * default services, and construct() then subscribes to settings and starts work that needs
 * weak_from_this. Slow work runs as tasks on a thread pool. Results come back through delivery(),
 * which posts them to the executor and drops them if the model is gone. Start-up runs recovery,
 * then the dictionary load, then the first listing, and only then the housekeeping sweeps. Library
 * listings carry sequence numbers and preview builds carry a generation, so a late result never
 * overwrites a newer one. A separate task removes stale temporary audio files left by earlier
 * runs.
 */
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyUI/Model/ContentPreviewBuilder.hpp"
#include "KestovyAudioIO/PlaybackMixWriter.hpp"
#include "KestovyRecordingImport/RecordingImportExportService.hpp"

#include "Host/Concurrency/BackgroundPriority.hpp"
#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Time/Clock.hpp"
#include "KestovyPlatform/AppPermissionProvider.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyRecordingCapture/RecordingAudioTranscodeService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyUI/Model/AppModelLog.hpp"
#include "KestovyUI/Model/OperationRefusals.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kestovy {
namespace {

// Taken when the library is loaded, which is as the process starts: the launch sweep
// leaves everything newer, such as the files of a transcription begun meanwhile.
const std::chrono::system_clock::time_point processStartTime = std::chrono::system_clock::now();

struct Done {};

// std::thread::hardware_concurrency may return 0 when the count is unknown. The max keeps at least
// four workers: a two-core machine gets 4 threads, an eight-core one gets 8.
std::shared_ptr<host::ThreadPool> defaultWorkers() {
    // Captures, saves, start-up and permission trials may each hold a worker for long.
    return std::make_shared<host::ThreadPool>(std::max(4U, std::thread::hardware_concurrency()));
}

// Throws std::invalid_argument with a message such as "AppModel needs a settings model". A model
// is never left half-built with a required service missing.
void require(bool present, const char* what) {
    if (!present) {
        throw std::invalid_argument(std::string("AppModel needs ") + what);
    }
}

}  // namespace

// A function-local static, so it is created once on first use. C++ makes that initialization
// thread-safe for callers on any thread.
const host::Logger& appModelLog() {
    static const host::Logger logger("Kestovy", "AppModel");
    return logger;
}

// construct() runs only after the shared_ptr owns the object. Inside the constructor
// weak_from_this would still be empty, so the subscriptions and posts that capture it would never
// reach the model.
std::shared_ptr<AppModel> AppModel::make(AppModelDependencies dependencies) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(dependencies)));
    model->construct();
    return model;
}

// The comma expression checks the executor before the reference is bound, so a null executor
// throws rather than being dereferenced. buildsSummaryService_ records that no summary service was
// injected, and summaryUnavailableMessage relies on that.
AppModel::AppModel(AppModelDependencies d)
    : executor_((require(d.executor != nullptr, "an executor"), *d.executor)),
      clock_(d.clock ? *d.clock : host::SystemClock::shared()),
      workers_(d.workers ? std::move(d.workers) : defaultWorkers()),
      changes_(*d.executor),
      store_(std::move(d.store)),
      microphoneCaptureControllerOverride_(std::move(d.microphoneCaptureController)),
      systemAudioOnlyCaptureControllerOverride_(std::move(d.systemAudioOnlyCaptureController)),
      systemAudioCaptureControllerOverride_(std::move(d.systemAudioCaptureController)),
      microphoneCaptureControllerFactory_(std::move(d.microphoneCaptureControllerFactory)),
      systemAudioOnlyCaptureControllerFactory_(std::move(d.systemAudioOnlyCaptureControllerFactory)),
      systemAudioCaptureControllerFactory_(std::move(d.systemAudioCaptureControllerFactory)),
      transcriptionDictionaryStore_(std::move(d.transcriptionDictionaryStore)),
      proofreadingSettingsModel_(std::move(d.proofreadingSettingsModel)),
      settingsModel_(std::move(d.settingsModel)),
      permissionProvider_(std::move(d.permissionProvider)),
      systemAudioPermissionRequester_(std::move(d.systemAudioPermissionRequester)),
      permissionSettingsOpenerSupplied_(d.permissionSettingsOpenerSupplied),
      speechTranscriptionAvailability_(std::move(d.speechTranscriptionAvailability)),
      recoverInterruptedSessions_(std::move(d.recoverInterruptedSessions)),
      recoverInterruptedSession_(std::move(d.recoverInterruptedSession)),
      removeRecoveryLeftovers_(std::move(d.removeRecoveryLeftovers)),
      startupHousekeeping_(std::move(d.startupHousekeeping)),
      transcodeSessionAudioToALAC_(std::move(d.transcodeSessionAudioToALAC)),
      temporaryDirectory_(std::move(d.temporaryDirectory)),
      buildContentPreview_(d.buildContentPreview ? std::move(d.buildContentPreview) : makeContentPreview),
      importAudio_(std::move(d.importAudio)),
      writePlaybackMix_(std::move(d.writePlaybackMix)),
      fileViewer_(d.fileViewer ? std::move(d.fileViewer) : makeUnavailableFileViewer()),
      sweepCutoff_(d.sweepCutoff),
      transcriptionService_(std::move(d.transcriptionService)),
      summaryService_(std::move(d.summaryService)),
      buildsSummaryService_(summaryService_ == nullptr),
      proofreadingService_(std::move(d.proofreadingService)),
      proofreadingSettingsStore_(std::move(d.proofreadingSettingsStore)),
      proofreadingAPIKeyStore_(std::move(d.proofreadingAPIKeyStore)),
      proofreadingProviderClient_(std::move(d.proofreadingProviderClient)),
      keychain_(std::move(d.keychain)),
      httpClient_(std::move(d.httpClient)),
      diarizationModelAssets_(std::move(d.diarizationModelAssets)),
      diarize_(std::move(d.diarize)),
      physicalMemoryByteCount_(d.physicalMemoryByteCount),
      operations_(changes_),
      liveWaveformAggregator_(std::make_shared<LiveWaveformAggregator>()) {
    // Only these five dependencies are required. Optional services left empty get defaults below
    // or stay unset.
    require(store_ != nullptr, "a recording store");
    require(transcriptionDictionaryStore_ != nullptr, "a transcription dictionary store");
    require(settingsModel_ != nullptr, "a settings model");
    require(permissionProvider_ != nullptr, "a permission provider");
    require(systemAudioPermissionRequester_ != nullptr, "a system-audio permission requester");
    // Each default builds a fresh service over the store on every call and holds no state between
    // calls.
    if (!recoverInterruptedSessions_) {
        recoverInterruptedSessions_ = [](RecordingStore& store, host::Date now) {
            return RecordingAudioRecoveryService(store).recoverInterruptedSessionRecords(now);
        };
    }
    if (!recoverInterruptedSession_) {
        recoverInterruptedSession_ = [](RecordingStore& store, const std::string& sessionID, host::Date now) {
            return RecordingAudioRecoveryService(store).recoverInterruptedSession(sessionID, now);
        };
    }
    if (!removeRecoveryLeftovers_) {
        // It reads every session folder while the window comes up: at the lowest priority
        // (it takes the store's lock, so never the idle class).
        removeRecoveryLeftovers_ = [](RecordingStore& store) {
            // The store is captured by reference. This is valid only for the call, because the
            // wrapper runs the work before returning.
            return host::runAtBackgroundPriority(
                [&store] { return RecordingAudioRecoveryService(store).removeWorkingLeftovers(); });
        };
    }
    if (!transcodeSessionAudioToALAC_) {
        transcodeSessionAudioToALAC_ = [](RecordingStore& store, const std::string& sessionID, host::Date now) {
            RecordingAudioTranscodeService(store).transcodeSessionAudioToALAC(sessionID, now);
        };
    }
    // The default passes std::nullopt as the fourth import argument and keeps only the imported
    // recording from the result.
    if (!importAudio_) {
        importAudio_ = [](RecordingStore& store, const std::filesystem::path& source, RecordingArtifactChannel channel,
                          const std::optional<std::string>& title, host::Date now) {
            return RecordingImportExportService(store).importAudio(source, channel, title, std::nullopt, now).recording;
        };
    }
    // The default mix plays the speaker and microphone tracks at equal unit gain and honours the
    // stop token.
    if (!writePlaybackMix_) {
        writePlaybackMix_ = [](const std::filesystem::path& speaker, const std::filesystem::path& microphone,
                               const std::filesystem::path& output, std::stop_token stop) {
            PlaybackMixWriter(1.0f, 1.0f).write(speaker, microphone, output, stop);
        };
    }
    // Created after the aggregator so the view model and levelBridge() share the same aggregator.
    liveWaveform_ = std::make_unique<LiveWaveformViewModel>(executor_, liveWaveformAggregator_);
}

// Every callback below captures only a weak pointer. The subscriptions therefore never keep the
// model alive, and a callback that fires after destruction does nothing.
void AppModel::construct() {
    systemAudioCaptureVerified_ = settingsModel_->systemAudioCapturePermissionVerified();
    selectedRecordingSource_ = settingsModel_->defaultRecordingSource();
    permissionSnapshot_ = verified(permissionProvider_->snapshot(false, permissionRequirements()));
    // An availability message known at launch becomes the first status line.
    if (speechTranscriptionAvailability_.unavailableMessage) {
        statusMessage_ = *speechTranscriptionAvailability_.unavailableMessage;
    }

    const std::weak_ptr<AppModel> weak = weak_from_this();
    settingsSubscriptions_.push_back(settingsModel_->observeDefaultRecordingSource([weak](RecordingSource source) {
        const auto self = weak.lock();
        // The observer ignores changes while a capture is active, so the source never switches
        // mid-recording. It also ignores a value equal to the current one.
        if (!self || self->isCaptureActive() || source == self->selectedRecordingSource_) {
            return;
        }
        self->assign(self->selectedRecordingSource_, source);
    }));
    // What the windows show follows the transcription language too (it decides whether
    // transcription can run): a new one is a change of the model.
    transcriptionLocaleSeen_ = settingsModel_->transcriptionLocale();
    // Fires on any settings change. The locale is re-read each time and assigned into
    // transcriptionLocaleSeen_.
    settingsChangeSubscription_ = settingsModel_->subscribe([weak] {
        if (const auto self = weak.lock()) {
            self->assign(self->transcriptionLocaleSeen_, self->settingsModel_->transcriptionLocale());
        }
    });
    // This handler is cleared in the destructor, so the proofreading model never calls back into a
    // freed model.
    if (proofreadingSettingsModel_) {
        proofreadingSettingsModel_->setChangeHandler([weak] {
            if (const auto self = weak.lock()) {
                self->changes_.markChanged();
            }
        });
    }

    // Operations end on their own threads (the command line's among them): the model
    // hears of it on the executor.
    store_->setSessionOperationEndedHandler([deliver = delivery()](const std::string& sessionID) {
        // The delivery was made at construct time. The handler may run on any thread, but the
        // model only learns of the ending on the executor.
        deliver([sessionID](AppModel& self) { self.sessionOperationEnded(sessionID); });
    });

    // The start-up runs once the constructor has returned and the executor is free.
    post([](AppModel& self) { self.runStartup(); });
    // Called directly rather than posted. The sweep task runs on a worker alongside start-up and
    // never touches model state.
    launchSweep();
}

// The handler is cleared first, because the store is shared and may go on calling it after this
// object is freed.
AppModel::~AppModel() {
    store_->setSessionOperationEndedHandler({});  // the store may outlive the executor
    if (proofreadingSettingsModel_) {
        proofreadingSettingsModel_->setChangeHandler({});
    }
    // Tasks hold no reference to the model; joining them here ends every call the model
    // started before its services go. All are asked to stop before the first is waited
    // for, so one slow to stop does not hold back another's (an export's) clean-up.
    for (host::Task<void>& task : tasks_) task.cancel();
    // Clearing the list destroys each task, which waits for it to end. All of them were already
    // asked to stop above.
    tasks_.clear();
}

ModelChangeNotifier::Subscription AppModel::subscribe(ModelChangeNotifier::Observer observer) {
    return changes_.subscribe(std::move(observer));
}

host::Date AppModel::now() const { return clock_.now(); }

void AppModel::setStatusMessage(std::string message) { assign(statusMessage_, std::move(message)); }

// Returns a callable that any thread may use. Each piece of work is posted to the executor and
// runs inside a ModelChangeNotifier::Turn, and only if the weak pointer still locks. Results for a
// destroyed model are silently dropped.
AppModel::Delivery AppModel::delivery() {
    return [weak = weak_from_this(), executor = &executor_](std::function<void(AppModel&)> work) {
        executor->post([weak, work = std::move(work)] {
            if (const auto self = weak.lock()) {
                ModelChangeNotifier::Turn turn(self->changes_);
                work(*self);
            }
        });
    };
}

void AppModel::post(std::function<void(AppModel&)> work) { delivery()(std::move(work)); }

// Finished tasks are pruned on every launch, so the list holds only running tasks plus the new
// one.
void AppModel::launchTask(std::function<void(std::stop_token)> body) {
    pruneFinishedTasks();
    tasks_.push_back(host::Task<void>::start(*workers_, std::move(body)));
}

void AppModel::pruneFinishedTasks() {
    tasks_.remove_if([](const host::Task<void>& task) { return task.isFinished(); });
}

// MARK: Published sets and derived state

const std::set<std::string>& AppModel::exportingSessionIDs() const {
    return operations_.busySessionIDs(RecordingOperationKind::exporting);
}
const std::set<std::string>& AppModel::transcribingSessionIDs() const {
    return operations_.busySessionIDs(RecordingOperationKind::transcribing);
}
const std::set<std::string>& AppModel::summarizingSessionIDs() const {
    return operations_.busySessionIDs(RecordingOperationKind::summarizing);
}
const std::set<std::string>& AppModel::proofreadingSessionIDs() const {
    return operations_.busySessionIDs(RecordingOperationKind::proofreading);
}
const std::set<std::string>& AppModel::diarizingSessionIDs() const {
    return operations_.busySessionIDs(RecordingOperationKind::diarizing);
}

// Created on the first call and reused after that. Every bridge reads the same aggregator as
// liveWaveform_.
const RecordingLevelBridge& AppModel::levelBridge() {
    if (!levelBridge_) {
        levelBridge_.emplace(liveWaveformAggregator_);
    }
    return *levelBridge_;
}

TranscribeLocale AppModel::transcriptionLocale() const { return settingsModel_->transcriptionLocale(); }

// An unsupported engine returns its own message, which may be empty. An unknown locale list means
// nothing can be checked, so it returns std::nullopt. Otherwise the selected locale is checked
// against the list.
std::optional<std::string> AppModel::speechTranscriptionUnavailableMessage() const {
    if (!speechTranscriptionAvailability_.isSupported) {
        return speechTranscriptionAvailability_.unavailableMessage;
    }
    const std::optional<std::vector<TranscribeLocale>> transcribable = transcribableLocales();
    if (!transcribable) return std::nullopt;
    return transcriptionLocaleUnsupportedMessage(transcriptionLocale(), *transcribable);
}

// std::nullopt means the list is unknown, which is not the same as an empty list where no locale
// can be transcribed.
std::optional<std::vector<TranscribeLocale>> AppModel::transcribableLocales() const {
    const auto& identifiers = speechTranscriptionAvailability_.transcribableLocaleIdentifiers;
    if (!identifiers) return std::nullopt;
    std::vector<TranscribeLocale> locales;
    for (const std::string& identifier : *identifiers) locales.push_back(TranscribeLocale{identifier});
    return locales;
}

// When the summary service was injected, no message applies. The model's own service needs a
// non-blank endpoint setting, and a missing or blank one gives the endpoint-missing message.
std::optional<std::string> AppModel::summaryUnavailableMessage() const {
    if (!buildsSummaryService_) return std::nullopt;
    const std::optional<std::string> endpoint =
        settingsModel_->userDefaults()->stringValue(DefaultMeetingSummaryGenerator::baseURLKey);
    if (endpoint && !host::Text::isBlank(*endpoint)) return std::nullopt;
    return std::string(summaryEndpointMissingMessage);
}

const Recording* AppModel::selectedRecording() const {
    return selectedSessionID_ ? findRecording(*selectedSessionID_) : nullptr;
}

std::optional<RecordingOperationStatus> AppModel::operationStatus(const Recording& recording) const {
    return operations_.status(recording.sessionID);
}

std::optional<RecordingOperationStatus> AppModel::activeOperationStatus() const {
    return operations_.activeStatus(activeSessionID_, selectedSessionID_);
}

// For example, one record and no diagnostics give "1 recording". Three records and two diagnostics
// give "3 recordings, 2 diagnostic(s)".
std::string AppModel::librarySummary() const {
    const std::size_t count = recordings_->size();
    std::string summary = count == 1 ? "1 recording" : std::to_string(count) + " recordings";
    if (!diagnostics_.empty()) {
        summary += ", " + std::to_string(diagnostics_.size()) + " diagnostic(s)";
    }
    return summary;
}

bool AppModel::canImportAudio() const { return !isCaptureActive() && !isImportingAudio_; }

bool AppModel::canStartRecording() const {
    return !isCaptureActive() && !isRequestingPermissions_ && !hasBlockingPermissionIssue();
}

MenuBarStatus AppModel::menuBarStatus() const {
    // Speech counts as unavailable only when the engine is unsupported and there is a message to
    // show.
    const bool speechUnavailable =
        !speechTranscriptionAvailability_.isSupported && speechTranscriptionAvailability_.unavailableMessage.has_value();
    return resolveMenuBarStatus(hasBlockingPermissionIssue() || speechUnavailable, isStartingRecording_, isRecording_,
                                isStoppingRecording_);
}

// Refused during a capture. Picking the current source writes nothing. A new source is stored in
// the settings, and the settings observer then sees it equal and returns.
void AppModel::selectRecordingSource(RecordingSource source) {
    if (isCaptureActive()) {
        setStatusMessage("Stop recording before changing source");
        return;
    }
    if (source == selectedRecordingSource_) {
        return;
    }
    assign(selectedRecordingSource_, source);
    settingsModel_->setDefaultRecordingSource(source);
    setStatusMessage("Ready");
}

// MARK: Start-up

void AppModel::runStartup() {
    // Runs on the executor before the task starts, so the permission state is refreshed before any
    // result arrives.
    refreshPermissions(false);
    // One chain of calls off the executor; each step's result lands as its own turn,
    // in order, so later messages overwrite earlier ones as the steps are ordered.
    launchTask([deliver = delivery(), store = store_, order = listingOrder_, recover = recoverInterruptedSessions_,
                transcode = transcodeSessionAudioToALAC_,
                dictionary = transcriptionDictionaryStore_, clock = &clock_](std::stop_token) {
        Outcome<RecordingAudioRecoveryServiceResult> recovery;
        try {
            recovery.value = recover(*store, clock->now());
        } catch (...) {
            recovery.error = std::current_exception();
        }
        // This flag decides whether startStartupHousekeeping later removes recovery leftovers. A
        // failed recovery leaves them in place.
        const bool recovered = recovery.value.has_value();
        // Runs on the worker before delivery. The recovered sessions are finished before the model
        // hears of them.
        if (recovery.value) finishRecoveredSessions(*store, *recovery.value, transcode, *clock);
        deliver([recovery = std::move(recovery)](AppModel& self) {
            self.applyRecovery(recovery);
            if (recovery.value) self.awaitRecovery(recovery.value->skippedProtectedSessionIDs);
        });

        Outcome<std::vector<TranscriptionDictionaryEntry>> entries;
        try {
            // A failed dictionary load clears the entries and shows why, instead of keeping
            // entries from before.
            entries.value = dictionary->load().entries;
        } catch (...) {
            entries.error = std::current_exception();
        }
        deliver([entries = std::move(entries)](AppModel& self) {
            if (entries.value) {
                self.assign(self.transcriptionDictionaryEntries_, *entries.value);
            } else {
                self.assign(self.transcriptionDictionaryEntries_, {});
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(entries.error));
            }
        });

        // The listing is taken on the worker when this capture is evaluated, after recovery. It is
        // applied in the same turn that starts housekeeping.
        deliver([library = listLibrary(*store, *order), recovered](AppModel& self) {
            self.applyLibrary(library);
            self.startStartupHousekeeping(recovered);
            // Read once the first rows are in: asking the keyring whether a key is
            // kept loads its library and starts a D-Bus exchange, which beside the
            // first listing took processor time from it and from the window.
            if (self.proofreadingSettingsModel_) self.proofreadingSettingsModel_->reload();
        });
    });
}

// The sweeps of what earlier runs left read every session folder. They start once the
// first rows are in: beside the first listing they took CPU time and the heap's lock
// from the threads reading the records and the window drawing them.
void AppModel::startStartupHousekeeping(bool recovered) {
    // An empty function when recovery failed, so the task skips leftover removal and runs only the
    // housekeeping.
    launchTask([store = store_, removeLeftovers = recovered ? removeRecoveryLeftovers_ : nullptr,
                housekeeping = startupHousekeeping_](std::stop_token) {
        if (removeLeftovers) {
            try {
                // Failures here are only logged. They never reach the status line the user sees.
                logRecoveryFailures(removeLeftovers(*store));
            } catch (const std::exception& error) {
                logRecoveryFailures({{std::nullopt, error.what()}});
            }
        }
        if (housekeeping) {
            try {
                housekeeping();
            } catch (const std::exception& error) {
                appModelLog().error("Start-up housekeeping failed: %{public}s", {error.what()});
            }
        }
    });
}

// A failed recovery shows its error. Otherwise repaired sessions are counted, leaving out those
// whose recovery message marks a lost transcription. With three repaired and two such messages the
// status reads "Recovered 1 interrupted recording(s)". With only transcription repairs the
// transcription message is shown instead.
void AppModel::applyRecovery(const Outcome<RecordingAudioRecoveryServiceResult>& outcome) {
    if (!outcome.value) {
        setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
        return;
    }
    if (!outcome.value->repaired.empty()) {
        // A session cut off while it was transcribed lost a transcription, not a recording.
        const auto recordings = std::count_if(
            outcome.value->repaired.begin(), outcome.value->repaired.end(), [](const Recording& recording) {
                const auto& message = recording.captureDiagnostics.recoveryMessage;
                return !message || (*message != recoveredTranscriptionMessage && *message != recoveredUntranscribedMessage);
            });
        setStatusMessage(recordings > 0 ? "Recovered " + std::to_string(recordings) + " interrupted recording(s)"
                                        : std::string("中断された文字起こしから復旧しました"));
    } else if (!outcome.value->recovered.empty()) {
        // Reached only when nothing was repaired but some sessions were marked failed.
        setStatusMessage("Marked " + std::to_string(outcome.value->recovered.size()) +
                         " interrupted session(s) as failed");
    }
}

void AppModel::reloadRecordings(std::function<void(AppModel&)> then) {
    launchTask([deliver = delivery(), store = store_, order = listingOrder_, then = std::move(then)](std::stop_token) {
        deliver([library = listLibrary(*store, *order), then](AppModel& self) {
            self.applyLibrary(library);
            if (then) {
                then(self);
            }
        });
    });
}

// The sequence number is taken under the same lock as the snapshot. Higher numbers therefore
// always belong to later snapshots. A failed read keeps its number but carries an error and a null
// snapshot.
AppModel::LibraryListing AppModel::listLibrary(RecordingStore& store, ListingOrder& order) {
    const std::lock_guard lock(order.mutex);
    LibraryListing listing{++order.taken, nullptr, nullptr};
    try {
        listing.snapshot = std::make_shared<const RecordingListSnapshot>(store.listSnapshot());
    } catch (...) {
        listing.error = std::current_exception();
    }
    return listing;
}

// Reloads coalesce. While one is in flight, further notices only set storeChangedMeanwhile_. When
// it lands, exactly one more reload starts if any notice came, so three notices during one reload
// cause one extra reload.
void AppModel::libraryChangedElsewhere() {
    if (isFollowingStore_) {
        storeChangedMeanwhile_ = true;
        return;
    }
    isFollowingStore_ = true;
    reloadRecordings([](AppModel& self) {
        self.isFollowingStore_ = false;
        if (std::exchange(self.storeChangedMeanwhile_, false)) self.libraryChangedElsewhere();
    });
}

// Listings land out of order from different tasks. One older than the last applied is dropped:
// after sequence 5, sequence 4 is ignored. A failed listing still advances the sequence and the
// reload count.
void AppModel::applyLibrary(const LibraryListing& listing) {
    if (listing.sequence <= appliedListing_) {
        return;
    }
    appliedListing_ = listing.sequence;
    ++libraryReloadCount_;
    if (!listing.snapshot) {
        setStatusMessage(RecordingOperationBookkeeping::failureDescription(listing.error));
        return;
    }
    // The records stay shared with the store's listing: the model holds no copies.
    auto listed = std::make_shared<const RecordingList>(listing.snapshot->sessions);
    // The list is swapped, and observers told, only when its content differs. An unchanged listing
    // causes no redraw.
    if (!(*recordings_ == *listed)) {
        recordings_ = std::move(listed);
        changes_.markChanged();
    }
    assign(diagnostics_, listing.snapshot->diagnostics);
    // A failure told of a recording that is gone (deleted here or elsewhere) goes with it.
    std::vector<std::string> gone;
    // Ids are collected first and removed afterwards, so the status map is not changed while it is
    // being iterated.
    for (const auto& [sessionID, status] : operations_.statuses()) {
        if (status.stepText == RecordingOperationBookkeeping::failedStepText && findRecording(sessionID) == nullptr) {
            gone.push_back(sessionID);
        }
    }
    for (const std::string& sessionID : gone) operations_.removeStatus(sessionID);
    // The selection is settled before the preview load, which reads selectedRecording().
    normalizeSelection();
    loadSelectedContentPreview();
}

void AppModel::setSelectedSessionID(std::optional<std::string> sessionID) { assign(selectedSessionID_, std::move(sessionID)); }

// An empty library clears the selection. A selection whose record has gone falls back to the first
// listed record.
void AppModel::normalizeSelection() {
    if (recordings_->empty()) {
        setSelectedSessionID(std::nullopt);
        return;
    }
    if (selectedRecording() != nullptr) {
        return;
    }
    setSelectedSessionID(recordings_->front().sessionID);
}

// MARK: Content preview

void AppModel::selectRecording(const std::string& sessionID) {
    // Ids not in the current list are ignored, so a stale click cannot select a missing record.
    if (!findRecording(sessionID)) {
        return;
    }
    setSelectedSessionID(sessionID);
    loadSelectedContentPreview();
}

// A linear search over the shared list. It returns a pointer into that list, valid until
// recordings_ is next replaced.
const Recording* AppModel::findRecording(std::string_view sessionID) const {
    const auto found = std::find_if(recordings_->begin(), recordings_->end(),
                                    [&](const Recording& recording) { return recording.sessionID == sessionID; });
    return found == recordings_->end() ? nullptr : &*found;
}

void AppModel::loadSelectedContentPreview(std::shared_ptr<const DecodedTranscript> written) {
    // A superseded build stops at its next step, and its result is dropped whenever it
    // ends: a load begun before an edit must never replace the preview after it.
    contentPreviewStop_.request_stop();
    // Each load takes a new generation. Only the result whose generation is still current when it
    // lands is applied.
    const std::uint64_t generation = ++contentPreviewGeneration_;
    // The transcript the preview showed: it may stand in for the file once more, and
    // either way is let go on the worker.
    std::shared_ptr<const DecodedTranscript> shown = std::exchange(shownTranscript_, nullptr);
    releaseEditTextUnlessFor(selectedSessionID_);
    const Recording* recording = selectedRecording();
    if (recording == nullptr) {
        releaseOnWorker(std::move(shown));
        assign(selectedContentPreview_, RecordingContentPreview::empty);
        return;
    }
    RecordingContentPreview placeholder;
    placeholder.sessionID = recording->sessionID;
    // A record that names no file never starts a build. It gets a preview with only its capture
    // diagnostics.
    if (!recordingNamesAnyFile(*recording)) {
        // Nothing to read, but what the capture said (a start that failed) is still shown.
        placeholder.diagnostics = captureContentDiagnostics(*recording);
        releaseOnWorker(std::move(shown));
        assign(selectedContentPreview_, std::move(placeholder));
        return;
    }
    placeholder.isLoading = true;
    // The preview replaced may hold a long transcript: it is let go on the worker, not
    // in this turn.
    std::shared_ptr<RecordingContentPreview> replaced;
    // The placeholder replaces the preview only when they differ. The old preview moves into a
    // shared pointer that the worker resets first thing.
    if (!(selectedContentPreview_ == placeholder)) {
        replaced = std::make_shared<RecordingContentPreview>(std::exchange(selectedContentPreview_, placeholder));
        changes_.markChanged();
    }

    // A new source, because the previous one was just asked to stop and the new build must not see
    // that stop.
    contentPreviewStop_ = std::stop_source();
    struct Built {
        std::optional<RecordingContentPreview> preview;
        std::shared_ptr<const DecodedTranscript> transcript;
    };
    runTask<Built>(
        // The record is read in the list that holds it, which the task keeps alive: a
        // copy of it here could cost more than the whole turn.
        [list = recordings_, recording, store = store_, dictionary = transcriptionDictionaryStore_,
         build = buildContentPreview_, superseded = contentPreviewStop_.get_token(),
         candidate = written ? std::move(written) : shown, shown = std::move(shown),
         replaced = std::move(replaced)](std::stop_token modelGone) mutable {
            replaced.reset();
            const std::vector<TranscriptionDictionaryEntry> entries = dictionary->dictionaryEntries();
            // Stops with the model or with a newer load, whichever comes first.
            std::stop_source either;
            std::stop_callback onGone(modelGone, [&] { either.request_stop(); });
            std::stop_callback onSuperseded(superseded, [&] { either.request_stop(); });
            Built built;
            // The build gets the transcript just written if one was passed in, otherwise the one
            // that was shown. It may store the transcript it used in built.transcript.
            built.preview = build(*recording, *store, entries, either.get_token(), candidate, &built.transcript);
            // Let go here: the task itself is dropped on the main thread.
            candidate.reset();
            shown.reset();
            list.reset();
            // A build that stopped early yields no preview, and its transcript is not kept.
            if (!built.preview) built.transcript.reset();
            return built;
        },
        [generation, sessionID = recording->sessionID](AppModel& self, Outcome<Built> outcome) {
            ++self.contentPreviewBuildsEnded_;
            // A result from an older generation, or for a session no longer selected, is released
            // on the worker and never shown.
            if (generation != self.contentPreviewGeneration_ || self.selectedSessionID_ != sessionID) {
                if (outcome.value) self.releaseOnWorker(std::move(*outcome.value));
                return;
            }
            // A value without a preview leaves the placeholder as it is, because that build was
            // stopped by a newer load. Only a thrown error becomes a failure preview.
            if (outcome.value && outcome.value->preview) {
                self.assign(self.selectedContentPreview_, std::move(*outcome.value->preview));
                self.shownTranscript_ = std::move(outcome.value->transcript);
            } else if (!outcome.value) {
                RecordingContentPreview failed;
                failed.sessionID = sessionID;
                failed.errorMessage = RecordingOperationBookkeeping::failureDescription(outcome.error);
                self.assign(self.selectedContentPreview_, std::move(failed));
            }
        });
}

// MARK: Sweep

void AppModel::launchSweep() {
    // Without an injected cutoff, files older than processStartTime count as orphaned. Files made
    // by this run are kept.
    launchTask([directory = temporaryDirectory_, cutoff = sweepCutoff_.value_or(processStartTime)](std::stop_token) {
        std::filesystem::path folder = directory;
        if (folder.empty()) {
            try {
                folder = host::privateTemporaryDirectory();
            } catch (const std::exception&) {
                return;  // no private folder: nothing of ours to sweep
            }
        }
        sweepOrphanedTemporaryArtifacts(folder, cutoff);
    });
}

// Removes only entries whose names carry one of the two prefixes and whose modification time is
// before the cutoff, without following links. It returns how many were removed. An unreadable
// folder gives 0, and a failure on one entry is logged before the loop moves on.
std::size_t AppModel::sweepOrphanedTemporaryArtifacts(const std::filesystem::path& directory,
                                                      std::chrono::system_clock::time_point cutoff) {
    std::vector<host::DirectoryEntry> entries;
    try {
        entries = host::listDirectory(directory);
    } catch (const std::exception&) {
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        if (!entry.name.starts_with("KestovyTranscribe-") && !entry.name.starts_with("KestovyWebRTCAEC3-")) {
            continue;
        }
        try {
            const auto status = host::fileStatusNoFollow(directory / entry.name);
            // An entry that vanished or has no status is skipped. So is one touched at or after
            // the cutoff, which could belong to work now running.
            if (!status || status->modified >= cutoff) {
                continue;
            }
            host::removeItemNoFollow(directory / entry.name);
            ++removed;
        } catch (const std::exception& error) {
            appModelLog().error("Orphaned temporary audio removal failed: %{public}s", {error.what()});
        }
    }
    if (removed > 0) {
        appModelLog().info("Removed %{public}ld orphaned temporary audio artifact(s).", {static_cast<long>(removed)});
    }
    return removed;
}

}  // namespace kestovy
