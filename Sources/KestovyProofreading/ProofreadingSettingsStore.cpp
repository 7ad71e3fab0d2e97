/*
 * Reads, repairs and writes the proofreading settings JSON file. `load` decodes the file and runs
 * it through `normalized`, which repairs each profile with `normalizedProfile` and then fixes the
 * selection. `load` writes the repaired document back only when `shouldPersistNormalizedLoad`
 * finds retired values in the raw decoded copy. `save` runs the same normalisation with the
 * caller's time before writing. Both hold `mutex_` for their whole run, including any write-back,
 * and the private `write` takes no lock of its own.
 */
#include "KestovyProofreading/ProofreadingSettingsStore.hpp"

#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/FileSystem/AppFolders.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Time/Clock.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {
namespace {

// Compares the already-trimmed model against the retired list for the profile's own provider, so a
// model ID retired for one provider stays valid under another.
bool isRetiredModel(const ProofreadingProfile& profile, const std::string& trimmedModel) {
    const auto& retired = ProofreadingProviderInfo::legacyRecommendedModelIDs(profile.provider);
    return std::find(retired.begin(), retired.end(), trimmedModel) != retired.end();
}

}  // namespace

// A null clock falls back to the shared system clock, which `load` uses for its normalisation
// time.
ProofreadingSettingsStore::ProofreadingSettingsStore(std::filesystem::path settingsURL, const host::Clock* clock)
    : settingsURL_(std::move(settingsURL)), clock_(clock ? clock : &host::SystemClock::shared()) {}

std::filesystem::path ProofreadingSettingsStore::defaultSettingsDirectory() { return host::AppFolders().proofreading(); }

std::filesystem::path ProofreadingSettingsStore::defaultSettingsURL() {
    return defaultSettingsDirectory() / "proofreading-settings.json";
}

// Every value here lies inside the ranges `normalizedProfile` clamps to; for example 200000 input
// characters per job sits within 1000…1000000. A fresh default therefore passes normalisation
// unchanged, apart from `updatedAt`.
ProofreadingProfile ProofreadingSettingsStore::defaultProfile(host::Date now) {
    ProofreadingProfile profile;
    profile.id = std::string(ProofreadingProfile::defaultID);
    profile.name = "AI校正";
    profile.provider = ProofreadingProvider::openAI;
    profile.model = std::string(ProofreadingProviderInfo::recommendedModelID(ProofreadingProvider::openAI));
    profile.enabled = true;
    profile.temperature = ProofreadingProfile::defaultTemperature;
    profile.maxOutputTokens = ProofreadingProviderInfo::recommendedMaxOutputTokens;
    profile.useDictionary = profile.useSurroundingContext = profile.reviewBeforeSending = true;
    profile.maxInputCharactersPerJob = 200000;
    profile.maxInputCharactersPerChunk = ProofreadingProfile::defaultMaxInputCharactersPerChunk;
    profile.maxTargetSegmentsPerChunk = ProofreadingProfile::defaultMaxTargetSegmentsPerChunk;
    profile.requestTimeoutSeconds = ProofreadingProfile::defaultRequestTimeoutSeconds;
    profile.maxRetryCount = ProofreadingProfile::defaultMaxRetryCount;
    profile.createdAt = profile.updatedAt = now;
    return profile;
}

// Selects the default profile's ID, so `normalized` keeps this selection.
ProofreadingSettingsDocument ProofreadingSettingsStore::defaultDocument(host::Date now) {
    ProofreadingSettingsDocument document;
    document.schemaVersion = ProofreadingSettingsDocument::currentSchemaVersion;
    document.selectedProfileID = std::string(ProofreadingProfile::defaultID);
    document.profiles = {defaultProfile(now)};
    document.updatedAt = now;
    return document;
}

ProofreadingProfile ProofreadingSettingsStore::normalizedProfile(ProofreadingProfile profile, host::Date now) {
    profile.id = proofreading_text::trimmed(profile.id);
    if (profile.id.empty()) profile.id = std::string(ProofreadingProfile::defaultID);
    profile.name = proofreading_text::trimmed(profile.name);
    if (profile.name.empty()) profile.name = "AI校正";
    profile.model = proofreading_text::trimmed(profile.model);
    if (profile.model.empty() || isRetiredModel(profile, profile.model)) {
        profile.model = std::string(ProofreadingProviderInfo::recommendedModelID(profile.provider));
    }
    // NaN fails every comparison, so it needs its own check to land on 0. For example, a
    // temperature of 1.7 becomes 1 and -0.2 becomes 0.
    if (std::isnan(profile.temperature) || profile.temperature < 0) profile.temperature = 0;
    if (profile.temperature > 1) profile.temperature = 1;
    // The retired value is tested before clamping. Because 4096 lies inside 256…65536, the clamp
    // alone would keep it.
    profile.maxOutputTokens = profile.maxOutputTokens == 4096 ? ProofreadingProviderInfo::recommendedMaxOutputTokens
                                                              : std::clamp<std::int64_t>(profile.maxOutputTokens, 256, 65536);
    profile.maxInputCharactersPerJob = std::clamp<std::int64_t>(profile.maxInputCharactersPerJob, 1000, 1000000);
    profile.maxInputCharactersPerChunk = std::clamp<std::int64_t>(profile.maxInputCharactersPerChunk, 500, 200000);
    // These checks follow the clamp and catch only exact retired values. A stored 300000 clamps to
    // 200000 and is kept.
    if (profile.maxInputCharactersPerChunk == 20000 || profile.maxInputCharactersPerChunk == 2500) {
        profile.maxInputCharactersPerChunk = ProofreadingProfile::defaultMaxInputCharactersPerChunk;
    }
    profile.maxTargetSegmentsPerChunk = std::clamp<std::int64_t>(profile.maxTargetSegmentsPerChunk, 1, 2000);
    if (const auto n = profile.maxTargetSegmentsPerChunk; n == 5 || n == 15 || n == 50 || n == 1000) {
        profile.maxTargetSegmentsPerChunk = ProofreadingProfile::defaultMaxTargetSegmentsPerChunk;
    }
    // A NaN timeout becomes the 10-second floor, not the default.
    profile.requestTimeoutSeconds =
        std::isnan(profile.requestTimeoutSeconds) ? 10.0 : std::clamp(profile.requestTimeoutSeconds, 10.0, 600.0);
    if (profile.requestTimeoutSeconds == 60) profile.requestTimeoutSeconds = ProofreadingProfile::defaultRequestTimeoutSeconds;
    profile.maxRetryCount = std::clamp<std::int64_t>(profile.maxRetryCount, 0, 5);
    profile.additionalPrompt = proofreading_text::trimmed(profile.additionalPrompt);
    // A creation time in the future is pulled back to `now`. `updatedAt` is always stamped with
    // `now`.
    if (profile.createdAt.secondsSince1970 > now.secondsSince1970) profile.createdAt = now;
    profile.updatedAt = now;
    return profile;
}

ProofreadingSettingsDocument ProofreadingSettingsStore::normalized(ProofreadingSettingsDocument document,
                                                                   host::Date now) {
    document.schemaVersion = ProofreadingSettingsDocument::currentSchemaVersion;
    document.updatedAt = now;
    // An empty profile list is replaced by the default profile, so `front()` below always exists.
    if (document.profiles.empty()) document.profiles = {defaultProfile(now)};
    for (ProofreadingProfile& profile : document.profiles) profile = normalizedProfile(std::move(profile), now);
    // The selected ID is matched against the normalised IDs but is not trimmed itself. A selection
    // of " a" next to a profile " a" (trimmed to "a") no longer matches, and the selection falls
    // to the first profile.
    const bool selected = std::any_of(document.profiles.begin(), document.profiles.end(),
                                      [&](const ProofreadingProfile& p) { return p.id == document.selectedProfileID; });
    if (!selected) document.selectedProfileID = document.profiles.front().id;
    return document;
}

// Takes the raw decoded document, because normalisation has already replaced these values.
// Out-of-range numbers and blank names are repaired in memory but do not trigger a write-back by
// themselves.
bool ProofreadingSettingsStore::shouldPersistNormalizedLoad(const ProofreadingSettingsDocument& document) {
    return std::any_of(document.profiles.begin(), document.profiles.end(), [](const ProofreadingProfile& p) {
        const std::string model = proofreading_text::trimmed(p.model);
        const auto segments = p.maxTargetSegmentsPerChunk;
        return p.maxInputCharactersPerChunk == 2500 || p.maxInputCharactersPerChunk == 20000 || segments == 5 ||
               segments == 15 || segments == 50 || segments == 1000 || p.maxOutputTokens == 4096 ||
               p.requestTimeoutSeconds == 60 || model.empty() || isRetiredModel(p, model);
    });
}

void ProofreadingSettingsStore::write(const ProofreadingSettingsDocument& document) const {
    // The parent folder is created before every write, so a deleted folder does not make a save
    // fail.
    host::createPrivateDirectory(settingsURL_.parent_path());
    const std::string encoded = KestovyJSON::makeEncoder(true).encode(document);
    host::writeFileAtomically(settingsURL_, encoded, 0600);
}

ProofreadingSettingsDocument ProofreadingSettingsStore::load() {
    std::lock_guard lock(mutex_);
    const host::Date now = clock_->now();
    // A missing file gives the built-in document and writes nothing, so the file first appears
    // with the first save.
    if (!host::fileExistsNoFollow(settingsURL_)) return defaultDocument(now);
    const std::string text = host::readFileBeneath(settingsURL_.parent_path(), settingsURL_.filename());
    // A decode error propagates before anything is written, leaving the file untouched.
    const auto decoded = KestovyJSON::makeDecoder().decode<ProofreadingSettingsDocument>(text);
    ProofreadingSettingsDocument document = normalized(decoded, now);
    // The check reads `decoded`, not `document`, which no longer holds any retired values.
    if (shouldPersistNormalizedLoad(decoded)) {
        // A failed write-back is swallowed, so `load` still returns the repaired document.
        try {
            write(document);
        } catch (const std::exception&) {
            // The repaired values reach the file with the next save.
        }
    }
    return document;
}

ProofreadingSettingsDocument ProofreadingSettingsStore::save(const ProofreadingSettingsDocument& document,
                                                             host::Date now) {
    // The caller's `now` is used, not `clock_`. The returned document is what was written, which
    // may differ from the argument.
    std::lock_guard lock(mutex_);
    ProofreadingSettingsDocument normalizedDocument = normalized(document, now);
    write(normalizedDocument);
    return normalizedDocument;
}

}  // namespace kestovy
