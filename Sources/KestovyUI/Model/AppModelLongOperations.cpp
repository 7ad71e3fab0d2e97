// What the transcription, summary, proofreading and diarization runs share: run
// tokens, progress rows, and the real services when the composition gives none.
#include "KestovyUI/Model/AppModel.hpp"

#include "KestovyUI/Model/OperationProgressRows.hpp"

#include "Host/Bundle/Bundle.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Net/HttpClient.hpp"
#include "KestovyModelAssets/ModelAssetManager.hpp"
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"
#include "KestovyProofreading/RecordingProofreadingService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryService.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovySpeakerDiarization/RecordingDiarizationService.hpp"
#include "KestovyUI/Model/AppSettingsModel.hpp"
#include "KestovyUI/Model/DiarizationModelAssets.hpp"

#include <unistd.h>

#include <utility>

namespace kestovy {
namespace {

// The transcription service keeps a reference to its store: this keeps the store too.
class StoreTranscriptionService final : public RecordingTranscriptionServicing {
public:
    // store_ is declared before service_, so it is initialized first and the reference service_
    // receives is already valid.
    explicit StoreTranscriptionService(std::shared_ptr<RecordingStore> store)
        : store_(std::move(store)), service_(*store_) {}

    TranscribeRunResult transcribeSession(const std::string& sessionID,
                                          const std::optional<TranscribeLocale>& requestedLocale,
                                          std::optional<std::int64_t> transcriptionLimitSeconds,
                                          const TranscribeEventHandler& eventHandler, std::stop_token stop) override {
        return service_.transcribeSession(sessionID, requestedLocale, transcriptionLimitSeconds, eventHandler, stop);
    }

private:
    std::shared_ptr<RecordingStore> store_;
    RecordingTranscriptionService service_;
};

// A summary service over the language model the defaults name at the moment of each
// run, so an endpoint configured later is used without a restart; the summary reads
// the proofread transcript while it matches the current one.
class SettingsSummaryService final : public RecordingSummaryServicing {
public:
    SettingsSummaryService(std::shared_ptr<RecordingStore> store, std::shared_ptr<host::UserDefaults> defaults,
                           std::shared_ptr<host::Keychain> keychain)
        : store_(std::move(store)), defaults_(std::move(defaults)), keychain_(std::move(keychain)) {}

    using RecordingSummaryServicing::generateSummary;
    // A new service and generator are built from the current defaults and keychain on every call.
    // Settings changed between runs therefore take effect on the next summary.
    RecordingSummaryRunResult generateSummary(const std::string& sessionID, bool forceRegenerate, host::Date now,
                                              const RecordingSummaryEventHandler& eventHandler) override {
        RecordingSummaryService service(*store_, DefaultMeetingSummaryGenerator::make(*defaults_, *keychain_), nullptr,
                                        std::make_shared<ProofreadingTranscriptSourceForSummary>());
        return service.generateSummary(sessionID, forceRegenerate, now, eventHandler);
    }

private:
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<host::UserDefaults> defaults_;
    std::shared_ptr<host::Keychain> keychain_;
};

// Multiplies page count by page size in 64-bit arithmetic. For example, 4194304 pages of 4096
// bytes give 17179869184 bytes. If either value is unavailable, the result is 0.
std::uint64_t systemPhysicalMemoryByteCount() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

// Run numbers come from one counter shared by all sessions. Starting run 8 for a session replaces
// run 7, so run 7 is no longer current.
std::uint64_t AppModel::beginOperationRun(const std::string& sessionID) {
    const std::uint64_t run = ++lastOperationRun_;
    operationRuns_[sessionID] = run;
    return run;
}

// Erases the entry only if it still holds this run, so a superseded run finishing late cannot
// remove the token of a newer run.
void AppModel::endOperationRun(const std::string& sessionID, std::uint64_t run) {
    if (const auto found = operationRuns_.find(sessionID); found != operationRuns_.end() && found->second == run) {
        operationRuns_.erase(found);
    }
}

bool AppModel::isCurrentOperationRun(const std::string& sessionID, std::uint64_t run) const {
    const auto found = operationRuns_.find(sessionID);
    return found != operationRuns_.end() && found->second == run;
}

// The progress row and the status message both receive the row's detail text.
void AppModel::setOperationRow(const std::string& sessionID, RecordingOperationKind kind,
                               const OperationProgressRow& row) {
    operations_.setStatus(sessionID, kind, row.detail, row.progress, row.stepText, now());
    setStatusMessage(row.detail);
}

// True when any of the five operation kinds is busy on the session.
bool AppModel::hasOtherOperation(const std::string& sessionID) const {
    for (const RecordingOperationKind kind :
         {RecordingOperationKind::transcribing, RecordingOperationKind::summarizing, RecordingOperationKind::proofreading,
          RecordingOperationKind::diarizing, RecordingOperationKind::exporting}) {
        if (operations_.isBusy(kind, sessionID)) {
            return true;
        }
    }
    return false;
}

bool AppModel::isLowMemoryMachine() const {
    // An injected memory size takes precedence over the system query. A system reading of 0 is at
    // or below any threshold, so it counts as low memory.
    const std::uint64_t bytes = physicalMemoryByteCount_ ? *physicalMemoryByteCount_ : systemPhysicalMemoryByteCount();
    return bytes <= lowMemoryThresholdByteCount;
}

// Created on first use when nothing was injected. Later calls return the same service.
std::shared_ptr<RecordingTranscriptionServicing> AppModel::transcriptionService() {
    if (!transcriptionService_) {
        transcriptionService_ = std::make_shared<StoreTranscriptionService>(store_);
    }
    return transcriptionService_;
}

std::shared_ptr<RecordingSummaryServicing> AppModel::summaryService() {
    if (!summaryService_) {
        // The keychain is created lazily and shared with the proofreading key store.
        if (!keychain_) keychain_ = host::makeSecretServiceKeychain();
        summaryService_ = std::make_shared<SettingsSummaryService>(store_, settingsModel_->userDefaults(), keychain_);
    }
    return summaryService_;
}

// Each dependency is built only if it is missing, so injected stores and clients are kept. The
// service itself is built once from whatever is present at that moment.
std::shared_ptr<RecordingProofreadingServicing> AppModel::proofreadingService() {
    if (!proofreadingService_) {
        if (!proofreadingSettingsStore_) {
            proofreadingSettingsStore_ =
                std::make_shared<ProofreadingSettingsStore>(ProofreadingSettingsStore::defaultSettingsURL());
        }
        if (!proofreadingAPIKeyStore_) {
            if (!keychain_) keychain_ = host::makeSecretServiceKeychain();
            proofreadingAPIKeyStore_ = std::make_shared<KeychainAPIKeyStore>(
                KeychainAPIKeyStore::defaultService(host::Bundle::main()), std::nullopt, std::nullopt, keychain_);
        }
        if (!proofreadingProviderClient_) {
            proofreadingProviderClient_ = std::make_shared<DefaultProofreadingProviderClient>(httpClient());
        }
        proofreadingService_ = std::make_shared<RecordingProofreadingService>(
            store_, proofreadingSettingsStore_, proofreadingAPIKeyStore_, transcriptionDictionaryStore_,
            proofreadingProviderClient_);
    }
    return proofreadingService_;
}

// Lazily created even in const methods. The same client is shared by the proofreading provider and
// the model asset manager.
const std::shared_ptr<host::HttpClient>& AppModel::httpClient() const {
    if (!httpClient_) httpClient_ = std::make_shared<host::HttpClient>();
    return httpClient_;
}

// Built on first use from the shared HTTP client and the diarization manifest, and reused after
// that.
std::shared_ptr<DiarizationModelAssets> AppModel::diarizationModelAssets() const {
    if (!diarizationModelAssets_) {
        diarizationModelAssets_ =
            makeDiarizationModelAssets(std::make_shared<ModelAssetManager>(httpClient()),
                                       ModelAssetManifest::diarization());
    }
    return diarizationModelAssets_;
}

}  // namespace kestovy
