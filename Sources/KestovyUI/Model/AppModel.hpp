#pragma once

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Concurrency/Task.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyCore/RecordingList.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyPlatform/AppPermission.hpp"
#include "KestovyRecordingCapture/RecordingAudioRecoveryService.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"
#include "KestovyUI/Model/AudioImportFailure.hpp"
#include "KestovyUI/Model/OperationNotice.hpp"
#include "KestovyUI/Model/DiarizationModelControl.hpp"
#include "KestovyUI/Model/FileViewer.hpp"
#include "KestovyUI/Model/LatestValueRelay.hpp"
#include "KestovyUI/Model/LiveWaveform.hpp"
#include "KestovyUI/Model/MenuBarStatus.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"
#include "KestovyUI/Model/ProofreadingExport.hpp"
#include "KestovyUI/Model/RecordingContentPreview.hpp"
#include "KestovyUI/Model/RecordingOperationBookkeeping.hpp"
#include "KestovyUI/Model/RecordingSource.hpp"
#include "KestovyUI/Model/SpeechTranscriptionAvailability.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

namespace host {
class Clock;
class HttpClient;
class Keychain;
}  // namespace host

namespace kestovy {

struct RecordingListSnapshot;

class AppPermissionProviding;
class APIKeyStore;
class AppSettingsModel;
class CaptureController;
enum class CaptureEndReason;
class DiarizationModelAssets;
struct OperationProgressRow;
struct DecodedTranscript;
struct TranscriptEditText;
struct ProofreadingEvent;
struct RecordingSummaryEvent;
class RecordingProofreadingServicing;
class RecordingSummaryRunStatus;
class RecordingSummaryServicing;
class RecordingTranscriptionServicing;
class ProofreadingProviderClient;
class ProofreadingSettingsModel;
class ProofreadingSettingsStore;
class RecordingStore;
class SystemAudioCapturePermissionRequesting;
class TranscriptionDictionaryStore;

using MicrophoneCaptureControllerFactory = std::function<std::shared_ptr<CaptureController>(RecordingMicProcessingMode)>;
using SystemAudioOnlyCaptureControllerFactory = std::function<std::shared_ptr<CaptureController>()>;
// Labels a session's transcript with speakers using the model installed in
// `modelsDirectory`; blocking, on a worker. Events go to the handler in order.
using DiarizationRunner = std::function<TranscriptDocument(
    const std::shared_ptr<RecordingStore>& store, const std::filesystem::path& modelsDirectory,
    const std::string& modelVersion, const std::string& sessionID, const DiarizationOptions& options,
    const std::function<void(const DiarizationEvent&)>& eventHandler)>;

// Everything AppModel works with, fixed for its life. Services are shared with the
// background work that calls them; the model itself never is.
struct AppModelDependencies {
    host::MainExecutor* executor = nullptr;  // required; outlives the model
    const host::Clock* clock = nullptr;      // wall time; the system clock when absent
    // Where long calls run; a pool of the model's own when absent.
    std::shared_ptr<host::ThreadPool> workers;

    std::shared_ptr<RecordingStore> store;  // required
    // A fixed controller per source; none: the source's factory builds one per start.
    std::shared_ptr<CaptureController> microphoneCaptureController;
    std::shared_ptr<CaptureController> systemAudioOnlyCaptureController;
    std::shared_ptr<CaptureController> systemAudioCaptureController;
    // Called on the main executor; each call builds a new controller.
    MicrophoneCaptureControllerFactory microphoneCaptureControllerFactory;
    SystemAudioOnlyCaptureControllerFactory systemAudioOnlyCaptureControllerFactory;
    MicrophoneCaptureControllerFactory systemAudioCaptureControllerFactory;

    std::shared_ptr<TranscriptionDictionaryStore> transcriptionDictionaryStore;  // required
    // Optional; its changes are re-sent. The model loads it after its first listing.
    std::shared_ptr<ProofreadingSettingsModel> proofreadingSettingsModel;
    std::shared_ptr<AppSettingsModel> settingsModel;                             // required
    std::shared_ptr<AppPermissionProviding> permissionProvider;                  // required
    std::shared_ptr<SystemAudioCapturePermissionRequesting> systemAudioPermissionRequester;  // required
    // Whether the composition root gave the permission provider a settings opener:
    // only then does a request report the settings as opened.
    bool permissionSettingsOpenerSupplied = false;
    SpeechTranscriptionAvailability speechTranscriptionAvailability = SpeechTranscriptionAvailability::supported();

    // Start-up and save steps over the store; the real services when absent.
    // The recovery's records come before the library loads; its sweep of working files,
    // which reads every session folder and changes no record, comes after.
    std::function<RecordingAudioRecoveryServiceResult(RecordingStore&, host::Date)> recoverInterruptedSessions;
    // The same records step for one session it skipped, once an operation on it ended.
    std::function<RecordingAudioRecoveryServiceResult(RecordingStore&, const std::string&, host::Date)>
        recoverInterruptedSession;
    std::function<std::vector<RecordingRecoveryFailure>(RecordingStore&)> removeRecoveryLeftovers;
    // The application's own sweep of what earlier runs left, run on a worker with the
    // recovery's sweep once the first listing is applied; none when absent.
    std::function<void()> startupHousekeeping;
    std::function<void(RecordingStore&, const std::string&, host::Date)> transcodeSessionAudioToALAC;
    // Builds one recording's preview on a worker; makeContentPreview when absent. A
    // transcript decoded before comes along, and the one shown goes back.
    std::function<std::optional<RecordingContentPreview>(const Recording&, RecordingStore&,
                                                         const std::vector<TranscriptionDictionaryEntry>&, std::stop_token,
                                                         const std::shared_ptr<const DecodedTranscript>&,
                                                         std::shared_ptr<const DecodedTranscript>*)>
        buildContentPreview;
    // Makes a new session from an audio file; the import/export service when absent.
    std::function<Recording(RecordingStore&, const std::filesystem::path&, RecordingArtifactChannel,
                            const std::optional<std::string>& title, host::Date)>
        importAudio;
    // Writes the two-track playback mix; PlaybackMixWriter at full volume when absent.
    std::function<void(const std::filesystem::path& speaker, const std::filesystem::path& microphone,
                       const std::filesystem::path& output, std::stop_token)>
        writePlaybackMix;
    // Reveals folders; without one every reveal reports that no file viewer is available.
    std::shared_ptr<FileViewer> fileViewer;
    // The folder the launch sweep looks at; the private temporary folder when empty.
    std::filesystem::path temporaryDirectory;
    // The launch sweep leaves entries changed at or after this time (the process's
    // start when absent), so files of a run begun meanwhile stay.
    std::optional<std::chrono::system_clock::time_point> sweepCutoff;

    // Long operations on a recording. Each absent service is the real one over `store`,
    // built on first use: transcription with the system's transcriber, the summary with
    // the language model the user defaults name at each run, proofreading with the
    // settings file, the keychain and the providers' endpoints.
    std::shared_ptr<RecordingTranscriptionServicing> transcriptionService;
    std::shared_ptr<RecordingSummaryServicing> summaryService;
    std::shared_ptr<RecordingProofreadingServicing> proofreadingService;
    // What the services built here share with the windows, so that a key saved in the
    // settings is the key a run reads: the proofreading settings file, the API-key
    // store, the providers' client, the keychain of the summary endpoint's key and the
    // client of downloads. Each absent one is the system's: the settings file in the
    // data folder, the proofreading keys and the summary key in the user's Secret
    // Service, and clients of the model's own.
    std::shared_ptr<ProofreadingSettingsStore> proofreadingSettingsStore;
    std::shared_ptr<APIKeyStore> proofreadingAPIKeyStore;
    std::shared_ptr<const ProofreadingProviderClient> proofreadingProviderClient;
    std::shared_ptr<host::Keychain> keychain;
    std::shared_ptr<host::HttpClient> httpClient;
    // The speaker-diarization model; ModelAssetManifest::diarization() on a manager of
    // the models folder when absent.
    std::shared_ptr<DiarizationModelAssets> diarizationModelAssets;
    // RecordingDiarizationService with its default diarizer when absent.
    DiarizationRunner diarize;
    // The machine's physical memory in bytes; read from the system when absent.
    std::optional<std::uint64_t> physicalMemoryByteCount;
};

// The application's one state object: the library, the selection, the capture, live
// levels, permissions and the progress of every long operation, with the operations the
// windows call. Main executor only. Observers hear one coalesced change per executor
// turn (subscribe) and re-read the getters.
//
// Long calls run on worker threads as tasks the model owns; they hold the services they
// call, never the model. Their events and results are posted to the main executor
// holding the model weakly, so they apply in order and are dropped once the model is gone.
class AppModel : public std::enable_shared_from_this<AppModel>, public DiarizationModelControl {
public:
    static constexpr std::chrono::seconds recordingStartTimeout{180};
    static constexpr std::chrono::seconds terminationBudget{30};
    static constexpr std::chrono::milliseconds terminationPollInterval{100};

    // Builds the model and queues its start-up (permissions, recovery with ALAC
    // conversion of the repaired sessions, the dictionary, the library) and the sweep of
    // the temporary folder. Neither waits nor fails.
    static std::shared_ptr<AppModel> make(AppModelDependencies dependencies);
    // A whole model from one store and one microphone controller, everything else the
    // system's (the application's entry builds its dependencies itself): a controller
    // of each other source from the default factories (system audio with the
    // microphone cleaned automatically), the default factories, the user's
    // dictionary, proofreading settings and keys, settings file, permissions and
    // speech availability, and a proofreading settings model over them.
    static std::shared_ptr<AppModel> make(host::MainExecutor& executor, std::shared_ptr<RecordingStore> store,
                                          std::shared_ptr<CaptureController> captureController);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    [[nodiscard]] ModelChangeNotifier::Subscription subscribe(ModelChangeNotifier::Observer observer);

    // Published state.
    const RecordingList& recordings() const { return *recordings_; }
    // The same list as a value the model never changes in place (a change publishes a
    // new one), so a view may keep it without copying the records.
    const std::shared_ptr<const RecordingList>& sharedRecordings() const { return recordings_; }
    const std::vector<RecordingListDiagnostic>& diagnostics() const { return diagnostics_; }
    bool isStartingRecording() const { return isStartingRecording_; }
    bool isRecording() const { return isRecording_; }
    bool isStoppingRecording() const { return isStoppingRecording_; }
    bool isImportingAudio() const { return isImportingAudio_; }
    // The last import's failure, told in the library window it was started from; none
    // once the next import starts.
    const std::optional<AudioImportFailure>& audioImportFailure() const { return audioImportFailure_; }
    // The last export or summary asked for in the windows that failed or was refused;
    // gone once the same kind of work starts again.
    const std::optional<OperationNotice>& operationNotice() const { return operationNotice_; }
    const std::set<std::string>& exportingSessionIDs() const;
    const std::set<std::string>& transcribingSessionIDs() const;
    const std::set<std::string>& summarizingSessionIDs() const;
    const std::set<std::string>& proofreadingSessionIDs() const;
    const std::set<std::string>& diarizingSessionIDs() const;
    const std::map<std::string, RecordingOperationStatus>& operationStatuses() const { return operations_.statuses(); }
    const std::optional<std::string>& activeSessionID() const { return activeSessionID_; }
    const std::optional<std::string>& selectedSessionID() const { return selectedSessionID_; }
    RecordingSource selectedRecordingSource() const { return selectedRecordingSource_; }
    const std::string& statusMessage() const { return statusMessage_; }
    const AppPermissionSnapshot& permissionSnapshot() const { return permissionSnapshot_; }
    bool isRequestingPermissions() const { return isRequestingPermissions_; }
    const std::vector<TranscriptionDictionaryEntry>& transcriptionDictionaryEntries() const {
        return transcriptionDictionaryEntries_;
    }
    const RecordingContentPreview& selectedContentPreview() const { return selectedContentPreview_; }

    LiveWaveformViewModel& liveWaveform() { return *liveWaveform_; }
    AppSettingsModel& settingsModel() { return *settingsModel_; }
    const std::shared_ptr<ProofreadingSettingsModel>& proofreadingSettingsModel() const {
        return proofreadingSettingsModel_;
    }
    // Created on first use and kept: what every controller's level handler holds.
    const RecordingLevelBridge& levelBridge();

    // Derived.
    TranscribeLocale transcriptionLocale() const;
    AppPermissionRequirements permissionRequirements() const { return kestovy::permissionRequirements(selectedRecordingSource_); }
    // Why transcription cannot run: the availability's message, else, when the
    // recogniser does not transcribe the settings' language, which languages it does
    // and where the language is set. None when it can run.
    std::optional<std::string> speechTranscriptionUnavailableMessage() const;
    // The selectable locales the recogniser transcribes; absent when not known.
    std::optional<std::vector<TranscribeLocale>> transcribableLocales() const;
    // Why no summary can be made at all: the model's own summary service has no
    // language-model endpoint in the settings. The text names what to set.
    std::optional<std::string> summaryUnavailableMessage() const;
    // The selected record in recordings(), valid until the list next changes; none
    // without a selection.
    const Recording* selectedRecording() const;
    std::optional<RecordingOperationStatus> operationStatus(const Recording& recording) const;
    std::optional<RecordingOperationStatus> activeOperationStatus() const;
    // "1 recording" / "N recordings", then ", M diagnostic(s)" when there are any.
    std::string librarySummary() const;
    bool canImportAudio() const;
    bool canStartRecording() const;
    bool isCaptureActive() const { return isRecording_ || isStartingRecording_ || isStoppingRecording_; }
    MenuBarStatus menuBarStatus() const;
    std::string_view menuBarSystemImage() const { return systemImage(menuBarStatus()); }

    // The command line's summary runs, shown in the windows as the model's own are: the
    // run's progress while it runs, its failure after. `service` does the work; runs
    // it refuses (another holds the recording) show nothing. Callable from any thread.
    std::shared_ptr<RecordingSummaryServicing> showingSummaryRuns(std::shared_ptr<RecordingSummaryServicing> service);

    // Selection of the source of the next recording (refused during a capture).
    void selectRecordingSource(RecordingSource source);

    // Permissions.
    static constexpr AppPermissionRequirements recordingSetupPermissionRequirements = AppPermissionRequirements::all();
    bool hasBlockingPermissionIssue() const;
    void refreshPermissions(bool allowSystemAudioRetry);
    // Asks for every permission at once and confirms system audio by a trial capture.
    // `completion` runs on the main executor with the final snapshot and whether the
    // permission settings were opened; a request while one runs gets the current
    // snapshot and false at once.
    using PermissionCompletion = std::function<void(const AppPermissionSnapshot&, bool)>;
    void requestRequiredPermissions(PermissionCompletion completion = {});
    // The application became active: re-read the permissions, retrying a refused
    // system-audio capture.
    void applicationDidBecomeActive();

    // Capture.
    void startRecording();
    void stopRecording();
    // Winds a capture down within 30 s of executor time: waits for a start, stops a
    // recording, waits for the stop; `done` runs on the main executor at the end (at
    // once when idle). The caller reads isCaptureActive() afterwards.
    void prepareForTermination(std::function<void()> done);

    // Content preview: reloads the selected recording's preview off the main executor.
    // Each load supersedes the ones before it: only the newest publishes. A transcript
    // just written by this model, else the one the shown preview decoded, is used in
    // place of reading the file again while the file is unchanged.
    void loadSelectedContentPreview(std::shared_ptr<const DecodedTranscript> written = nullptr);

    // Library operations. An identifier that is not listed changes nothing.
    // Selects a listed recording and loads its preview anew, also when already selected.
    void selectRecording(const std::string& sessionID);
    // Preview loads started since construction (diagnostics, tests).
    std::uint64_t contentPreviewGeneration() const { return contentPreviewGeneration_; }
    // Preview builds that have ended, published or dropped (diagnostics, tests).
    std::uint64_t contentPreviewBuildsEnded() const { return contentPreviewBuildsEnded_; }

    bool canDelete(const Recording& recording) const;
    // Why a recording cannot be deleted now.
    std::string deleteBlockedMessage(const Recording& recording) const;
    void deleteRecording(const std::string& sessionID);
    // A blank or absent title clears the custom title, so the generated one shows.
    void setRecordingCustomTitle(const std::string& sessionID, const std::optional<std::string>& title);
    // Imports a WAV file as a new recording, then converts it to ALAC where it can.
    void importAudio(const std::filesystem::path& sourceURL, RecordingArtifactChannel channel);
    // A failure also goes to `failed`, on the main executor, for the window that asked.
    void revealRecording(const std::string& sessionID, std::function<void(const RevealFailure&)> failed = {});
    void revealRecordingsFolder();
    // The dictionary, then the library.
    void reload();
    void reloadTranscriptionDictionary();
    // `done` runs on the main executor once the change is published (true) or has
    // failed and its error is the status message (false), so an editor can keep what
    // was typed until the store has it.
    using DictionaryChangeCompletion = std::function<void(bool stored)>;
    void upsertTranscriptionDictionaryEntry(TranscriptionDictionaryEntry entry, DictionaryChangeCompletion done = {});
    void deleteTranscriptionDictionaryEntry(const std::string& id, DictionaryChangeCompletion done = {});
    void exportTranscriptionDictionary(const std::filesystem::path& destinationURL);
    void importTranscriptionDictionary(const std::filesystem::path& sourceURL, TranscriptionDictionaryImportStrategy strategy);
    // Transcript edits. Each holds the session's "editing" operation while it rewrites
    // transcript.json on a worker; the file is replaced atomically.
    void applyTranscriptDictionarySuggestion(const std::string& segmentID, const std::string& matchedText,
                                             const std::string& replacementText);
    void renameSpeaker(const std::string& sessionID, const std::string& speakerID, const std::string& name);
    void markSpeakerAsSelf(const std::string& sessionID, const std::string& speakerID);
    void mergeSpeakers(const std::string& sessionID, const std::string& source, const std::string& target);

    // Export of a track, the mix, the transcript or the summary, readable form.
    bool canExport(const Recording& recording, RecordingArtifactChannel channel) const;
    std::string exportBlockedMessage(const Recording& recording, RecordingArtifactChannel channel) const;
    void exportRecording(const std::string& sessionID, RecordingArtifactChannel channel,
                         const std::filesystem::path& destinationURL);

    // Saves the newest proofread text in `format` to a file or into a folder.
    void exportProofreadingText(const std::string& sessionID, const std::filesystem::path& destinationURL,
                                ProofreadingExportFormat format);

    // Replaces the listed record with the same session identifier in place.
    void replaceRecording(const Recording& recording);

    // Library listings applied since construction, successful or not (diagnostics, tests).
    std::uint64_t libraryReloadCount() const { return libraryReloadCount_; }

    // The library again from the store; the selection follows. `then` runs after.
    void reloadRecordings(std::function<void(AppModel&)> then = {});
    // Someone else (the command line) changed the store: the library is listed again
    // as reloadRecordings does. Notices that come while a listing for an earlier one
    // runs are folded into one more listing after it.
    void libraryChangedElsewhere();

    // Removes from the top level of `directory` the entries named "KestovyTranscribe-…"
    // or "KestovyWebRTCAEC3-…" last changed before `cutoff`, never following a link;
    // returns how many went. Logs each failure and the count.
    static std::size_t sweepOrphanedTemporaryArtifacts(const std::filesystem::path& directory,
                                                       std::chrono::system_clock::time_point cutoff);

    // For models built on this one: the executor, the wall clock, the shared bookkeeping.
    host::MainExecutor& executor() { return executor_; }
    host::Date now() const;
    RecordingOperationBookkeeping& operations() { return operations_; }
    void setStatusMessage(std::string message);

    // Runs `work` on a worker as a task owned by the model, then `completion` with its
    // outcome on the main executor, inside one turn, unless the model is gone by then.
    // `work` must not capture the model.
    template <class Result>
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };
    template <class Result>
    void runTask(std::function<Result(std::stop_token)> work, std::function<void(AppModel&, Outcome<Result>)> completion);
    // Posts `work` to the main executor as one turn, holding the model weakly.
    void post(std::function<void(AppModel&)> work);

    // Playback. Results come back on the main executor; errors pass unchanged.
    bool canPlayAudio(const Recording& recording) const;
    using URLCompletion = std::function<void(AppModel&, Outcome<std::filesystem::path>)>;
    // The file of one channel; the whole recording (playbackMix) is mixed first when it
    // has two tracks.
    void audioURL(const Recording& recording, RecordingArtifactChannel channel, URLCompletion completion);
    struct PlaybackMixSources {
        std::filesystem::path speakerURL;
        std::filesystem::path microphoneURL;
        friend bool operator==(const PlaybackMixSources&, const PlaybackMixSources&) = default;
    };
    // The two tracks of a two-track playback; nothing is written.
    PlaybackMixSources playbackMixSources(const Recording& recording) const;
    // The mix file, written anew unless a recorded one is newer than both tracks; holds
    // "preparing-playback-mix" meanwhile.
    void playbackMixURL(const Recording& recording, URLCompletion completion);

    // Transcription, summary, proofreading and diarization of one recording. Each
    // request that is accepted marks the session busy, publishes its first progress
    // row and runs the service on a worker; the service's events are applied on the
    // main executor (the latest one winning when they come faster than it turns), and
    // anything of a run that arrives after its end is dropped. A refusal only sets
    // the status line; an identifier that is not listed changes nothing.
    bool canTranscribe(const Recording& recording) const;
    void transcribeRecording(const std::string& sessionID);
    void transcribeSelectedRecording();
    bool canDiarize(const Recording& recording) const;
    // The diarization's test, while a summary can be made at all.
    bool canSummarize(const Recording& recording) const;
    void summarizeRecording(const std::string& sessionID);
    void summarizeSelectedRecording();
    bool canProofread(const Recording& recording) const;
    void proofreadRecording(const std::string& sessionID);
    void proofreadSelectedRecording();
    // Installs the model first when needed (a download with progress).
    void diarizeRecording(const std::string& sessionID, DiarizationOptions options);
    // A speaker track and a raw or cleaned microphone track.
    static bool recordingHasMicAndSpeaker(const Recording& recording);
    // At most 8 GiB of physical memory.
    bool isLowMemoryMachine() const;
    static constexpr std::uint64_t lowMemoryThresholdByteCount = 8ULL * 1024 * 1024 * 1024;

    // The diarization model, for the settings panes: both answer on the main executor
    // (`done` runs while the model lives); deletion reports on the status line,
    // "話者分離モデルを削除しました" or the error's description.
    void diarizationModelState(std::function<void(ModelAssetState)> done) override;
    void deleteDiarizationModel(std::function<void()> done) override;
    std::string diarizationModelVersion() const override;
    // Whether the diarization model has a source to be downloaded from.
    bool isDiarizationModelSourceConfigured() const;


private:
    struct StartAttempt;
    struct StopRun;
    struct TerminationRun;

    explicit AppModel(AppModelDependencies dependencies);
    // Lands work on the executor as one turn of the model, from any thread; work that
    // arrives after the model is gone is dropped.
    using Delivery = std::function<void(std::function<void(AppModel&)>)>;
    Delivery delivery();
    void construct();
    void runStartup();
    void startStartupHousekeeping(bool recovered);
    void launchSweep();
    void launchTask(std::function<void(std::stop_token)> body);
    // Lets go of `value` on a worker: a long transcript or preview is not freed in a
    // main-thread turn.
    template <class Value>
    void releaseOnWorker(Value value);
    void pruneFinishedTasks();

    // A listing of the library, numbered in the order the store was read. Listings run
    // on workers and may end out of turn; an older one never replaces a newer one.
    struct ListingOrder {
        std::mutex mutex;
        std::uint64_t taken = 0;
    };
    struct LibraryListing {
        std::uint64_t sequence = 0;
        std::shared_ptr<const RecordingListSnapshot> snapshot;  // none when the read failed
        std::exception_ptr error;
    };
    static LibraryListing listLibrary(RecordingStore& store, ListingOrder& order);
    void applyLibrary(const LibraryListing& listing);
    void normalizeSelection();
    const Recording* findRecording(std::string_view sessionID) const;
    void clearContentPreview();
    void writeExportFile(const std::string& sessionID, RecordingArtifactChannel channel,
                         const std::filesystem::path& destinationURL);
    void finishExport(const std::string& sessionID, const std::exception_ptr& error, const std::string& outputName,
                      const std::filesystem::path& destinationURL);
    void tellOperationNotice(OperationNotice::Kind kind, std::string_view title, std::string message);
    void clearOperationNotice(OperationNotice::Kind kind);
    // A summary run of another's (the command line's) on the session, numbered `serial`.
    void showSummaryRunElsewhere(const std::string& sessionID, std::uint64_t serial, const OperationProgressRow& row);
    void endSummaryRunElsewhere(const std::string& sessionID, std::uint64_t serial,
                                const RecordingSummaryRunStatus& status);
    void applySummaryOutcome(const std::string& sessionID, const RecordingSummaryRunStatus& status);
    // Runs `transform` over the session's transcript under "editing"; it returns none
    // when it changes nothing, and then nothing is written.
    using TranscriptTransform = std::function<std::optional<TranscriptDocument>(TranscriptDocument)>;
    void editTranscript(const Recording& recording, TranscriptTransform transform, std::string successMessage,
                        std::string unchangedMessage, bool reloadPreviewWhenUnchanged);
    // Lets go of the edits' text memory unless it serves this recording.
    void releaseEditTextUnlessFor(const std::optional<std::string>& sessionID);
    void loadTranscriptionDictionary(std::function<void(AppModel&)> then = {});
    void applyDictionaryChange(Outcome<TranscriptionDictionaryDocument> outcome, const std::string& success,
                               const std::string& failurePrefix, bool reloadOnFailure);
    void setSelectedSessionID(std::optional<std::string> sessionID);
    void applyRecovery(const Outcome<RecordingAudioRecoveryServiceResult>& outcome);
    // What follows a recovery's records on its worker: failures logged, repaired sessions
    // converted to ALAC.
    static void finishRecoveredSessions(RecordingStore& store, const RecordingAudioRecoveryServiceResult& result,
                                        const std::function<void(RecordingStore&, const std::string&, host::Date)>& transcode,
                                        const host::Clock& clock);
    static void logRecoveryFailures(const std::vector<RecordingRecoveryFailure>& failures);
    // Sessions the recovery skipped because this process worked on them (an export of
    // the command line's, say) are recovered once that work ends, one retry at a time.
    void awaitRecovery(const std::vector<std::string>& sessionIDs);
    void sessionOperationEnded(const std::string& sessionID);
    void queueRecoveryRetry(const std::string& sessionID);
    void runNextRecoveryRetry();
    void finishRecoveryRetry(const std::string& sessionID, const Outcome<RecordingAudioRecoveryServiceResult>& outcome);

    AppPermissionSnapshot verified(AppPermissionSnapshot snapshot) const;
    void setPermissionSnapshot(const AppPermissionSnapshot& snapshot);
    void noteSystemAudioPermissionDenied();
    void finishPermissionRequest(AppPermissionSnapshot snapshot,
                                 std::optional<SystemAudioCapturePermissionStatus> trial,
                                 AppPermissionRequirements blockingRequirements, const PermissionCompletion& completion);

    std::shared_ptr<CaptureController> captureController(RecordingSource source);
    void settleStart(const std::shared_ptr<StartAttempt>& attempt, Outcome<Recording> outcome);
    void startSucceeded(const StartAttempt& attempt, const Recording& recording);
    void startFailed(const std::exception_ptr& error);
    void lateStartCompleted(const std::shared_ptr<StartAttempt>& attempt, bool started);
    void applyCaptureStopEvent(StopRun& run, const CaptureStopEvent& event);
    void setSavingStatus(const std::string& sessionID, std::string detail, std::optional<double> progress,
                         std::optional<std::string> stepText);
    void finishStop(const StopRun& run, const std::exception_ptr& stopError, const LibraryListing& library);
    // The capture of `sessionID` can record no more: it is stopped (and saved) at once.
    void captureEnded(const std::string& sessionID, CaptureEndReason reason);
    void terminationStep(const std::shared_ptr<TerminationRun>& run);

    // Long operations. A run is known by a token while it lasts; what a worker posts
    // for a run applies only while its token is current.
    std::uint64_t beginOperationRun(const std::string& sessionID);
    void endOperationRun(const std::string& sessionID, std::uint64_t run);
    bool isCurrentOperationRun(const std::string& sessionID, std::uint64_t run) const;
    template <class Value>
    using Relay = std::shared_ptr<LatestValueRelay<Value, AppModel>>;
    // The relay of one run's reports; each delivered value is applied by `apply` while
    // the run lasts.
    template <class Value>
    Relay<Value> makeRelay(const std::string& sessionID, std::uint64_t run,
                           std::function<void(AppModel&, const Value&)> apply);
    void setOperationRow(const std::string& sessionID, RecordingOperationKind kind, const OperationProgressRow& row);
    bool hasOtherOperation(const std::string& sessionID) const;
    std::string transcriptionBlockedMessage(const Recording& recording) const;
    void applyTranscriptionEvent(const TranscribeEvent& event, const std::string& sessionID);
    void applySummaryEvent(const RecordingSummaryEvent& event, const std::string& sessionID);
    void applyProofreadingEvent(const ProofreadingEvent& event, const std::string& sessionID);
    void applyDiarizationEvent(const DiarizationEvent& event, const std::string& sessionID);
    std::shared_ptr<RecordingTranscriptionServicing> transcriptionService();
    std::shared_ptr<RecordingSummaryServicing> summaryService();
    std::shared_ptr<RecordingProofreadingServicing> proofreadingService();
    std::shared_ptr<DiarizationModelAssets> diarizationModelAssets() const;
    const std::shared_ptr<host::HttpClient>& httpClient() const;

    template <class T>
    void assign(T& field, T value) {
        if (!(field == value)) {
            field = std::move(value);
            changes_.markChanged();
        }
    }

    host::MainExecutor& executor_;
    const host::Clock& clock_;
    std::shared_ptr<host::ThreadPool> workers_;
    ModelChangeNotifier changes_;
    std::list<host::Task<void>> tasks_;

    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<CaptureController> microphoneCaptureControllerOverride_;
    std::shared_ptr<CaptureController> systemAudioOnlyCaptureControllerOverride_;
    std::shared_ptr<CaptureController> systemAudioCaptureControllerOverride_;
    MicrophoneCaptureControllerFactory microphoneCaptureControllerFactory_;
    SystemAudioOnlyCaptureControllerFactory systemAudioOnlyCaptureControllerFactory_;
    MicrophoneCaptureControllerFactory systemAudioCaptureControllerFactory_;
    std::shared_ptr<TranscriptionDictionaryStore> transcriptionDictionaryStore_;
    std::shared_ptr<ProofreadingSettingsModel> proofreadingSettingsModel_;
    std::shared_ptr<AppSettingsModel> settingsModel_;
    std::shared_ptr<AppPermissionProviding> permissionProvider_;
    std::shared_ptr<SystemAudioCapturePermissionRequesting> systemAudioPermissionRequester_;
    bool permissionSettingsOpenerSupplied_ = false;
    SpeechTranscriptionAvailability speechTranscriptionAvailability_;
    std::function<RecordingAudioRecoveryServiceResult(RecordingStore&, host::Date)> recoverInterruptedSessions_;
    decltype(AppModelDependencies::recoverInterruptedSession) recoverInterruptedSession_;
    std::set<std::string> sessionsAwaitingRecovery_;
    std::deque<std::string> recoveryRetries_;  // in the order their operations ended
    bool isRetryingRecovery_ = false;
    std::function<std::vector<RecordingRecoveryFailure>(RecordingStore&)> removeRecoveryLeftovers_;
    std::function<void()> startupHousekeeping_;
    std::function<void(RecordingStore&, const std::string&, host::Date)> transcodeSessionAudioToALAC_;
    std::filesystem::path temporaryDirectory_;
    decltype(AppModelDependencies::buildContentPreview) buildContentPreview_;
    decltype(AppModelDependencies::importAudio) importAudio_;
    decltype(AppModelDependencies::writePlaybackMix) writePlaybackMix_;
    std::shared_ptr<FileViewer> fileViewer_;
    std::optional<std::chrono::system_clock::time_point> sweepCutoff_;
    std::shared_ptr<RecordingTranscriptionServicing> transcriptionService_;
    std::shared_ptr<RecordingSummaryServicing> summaryService_;
    const bool buildsSummaryService_;  // none was given: the settings name the endpoint
    std::shared_ptr<RecordingProofreadingServicing> proofreadingService_;
    std::shared_ptr<ProofreadingSettingsStore> proofreadingSettingsStore_;
    std::shared_ptr<APIKeyStore> proofreadingAPIKeyStore_;
    std::shared_ptr<const ProofreadingProviderClient> proofreadingProviderClient_;
    std::shared_ptr<host::Keychain> keychain_;
    mutable std::shared_ptr<host::HttpClient> httpClient_;  // built on first use
    mutable std::shared_ptr<DiarizationModelAssets> diarizationModelAssets_;  // built on first use
    DiarizationRunner diarize_;
    std::optional<std::uint64_t> physicalMemoryByteCount_;
    std::map<std::string, std::uint64_t> operationRuns_;
    std::uint64_t lastOperationRun_ = 0;

    std::shared_ptr<const RecordingList> recordings_ = std::make_shared<const RecordingList>();
    std::vector<RecordingListDiagnostic> diagnostics_;
    bool isStartingRecording_ = false;
    bool isRecording_ = false;
    bool isStoppingRecording_ = false;
    bool isImportingAudio_ = false;
    std::optional<AudioImportFailure> audioImportFailure_;
    std::optional<OperationNotice> operationNotice_;
    std::uint64_t operationNotices_ = 0;
    // The session of each summary run of another's being shown, with the run's serial.
    std::map<std::string, std::uint64_t> summaryRunsElsewhere_;
    std::uint64_t audioImportFailures_ = 0;
    RecordingOperationBookkeeping operations_;
    std::optional<std::string> activeSessionID_;
    std::optional<std::string> selectedSessionID_;
    RecordingSource selectedRecordingSource_ = RecordingSource::microphone;
    std::string statusMessage_ = "Ready";
    AppPermissionSnapshot permissionSnapshot_;
    bool isRequestingPermissions_ = false;
    std::vector<TranscriptionDictionaryEntry> transcriptionDictionaryEntries_;
    std::uint64_t libraryReloadCount_ = 0;
    std::shared_ptr<ListingOrder> listingOrder_ = std::make_shared<ListingOrder>();
    std::uint64_t appliedListing_ = 0;
    bool isFollowingStore_ = false;     // a listing for an outside change runs
    bool storeChangedMeanwhile_ = false;  // and another change came since it began
    RecordingContentPreview selectedContentPreview_;
    std::uint64_t contentPreviewGeneration_ = 0;
    std::uint64_t contentPreviewBuildsEnded_ = 0;
    std::stop_source contentPreviewStop_;
    // The transcript the published preview was built from, with its file's identity;
    // an edit of the same file starts from it while the file is unchanged.
    std::shared_ptr<const DecodedTranscript> shownTranscript_;
    // The text memory that edits of one recording's transcript write in, kept while
    // that recording is shown so that each save does not fault in fresh pages.
    std::shared_ptr<TranscriptEditText> editText_;

    std::optional<RecordingSource> activeRecordingSource_;
    std::shared_ptr<CaptureController> activeCaptureController_;
    // The capture that ended on its own, and why, until its stop finishes.
    std::optional<std::pair<std::string, CaptureEndReason>> captureEnd_;
    std::shared_ptr<LiveWaveformAggregator> liveWaveformAggregator_;
    std::unique_ptr<LiveWaveformViewModel> liveWaveform_;
    std::optional<RecordingLevelBridge> levelBridge_;
    bool systemAudioCaptureDenied_ = false;
    bool systemAudioCaptureVerified_ = false;
    // Controllers whose start timed out and has not completed yet: not started again.
    std::set<const CaptureController*> controllersWithLateStart_;
    std::vector<std::shared_ptr<void>> settingsSubscriptions_;
    ModelChangeNotifier::Subscription settingsChangeSubscription_;
    TranscribeLocale transcriptionLocaleSeen_;  // the settings' as the windows were last told
};

template <class Result>
void AppModel::runTask(std::function<Result(std::stop_token)> work,
                       std::function<void(AppModel&, Outcome<Result>)> completion) {
    launchTask([deliver = delivery(), work = std::move(work), completion = std::move(completion)](std::stop_token token) {
        Outcome<Result> outcome;
        try {
            outcome.value.emplace(work(token));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        deliver([outcome = std::move(outcome), completion](AppModel& self) mutable {
            completion(self, std::move(outcome));
        });
    });
}

template <class Value>
void AppModel::releaseOnWorker(Value value) {
    if constexpr (std::is_constructible_v<bool, const Value&>) {
        if (!value) return;  // nothing to let go of: no task
    }
    // Held by a shared pointer, since a task's function must be copyable.
    launchTask([held = std::make_shared<Value>(std::move(value))](std::stop_token) mutable { held.reset(); });
}

template <class Value>
AppModel::Relay<Value> AppModel::makeRelay(const std::string& sessionID, std::uint64_t run,
                                           std::function<void(AppModel&, const Value&)> apply) {
    return LatestValueRelay<Value, AppModel>::make(
        delivery(), [sessionID, run, apply = std::move(apply)](AppModel& self, const Value& value) {
            if (self.isCurrentOperationRun(sessionID, run)) {
                apply(self, value);
            }
        });
}

}  // namespace kestovy
