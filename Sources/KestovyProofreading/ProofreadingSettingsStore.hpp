#pragma once

// The proofreading settings file: loaded with repairs (retired defaults and models,
// out-of-range numbers, blank names), written back when it held retired values, saved
// atomically with owner-only access.

#include "KestovyProofreading/ProofreadingModels.hpp"

#include <filesystem>
#include <mutex>

namespace host {
class Clock;
}

namespace kestovy {

class ProofreadingSettingsStore {
public:
    // Touches nothing on disk.
    explicit ProofreadingSettingsStore(std::filesystem::path settingsURL, const host::Clock* clock = nullptr);
    virtual ~ProofreadingSettingsStore() = default;

    // $XDG_DATA_HOME/Kestovy/Proofreading (the private temporary folder when no data
    // folder is known). Creates nothing.
    static std::filesystem::path defaultSettingsDirectory();
    static std::filesystem::path defaultSettingsURL();  // .../proofreading-settings.json

    const std::filesystem::path& settingsURL() const { return settingsURL_; }

    // The built-in document when no file exists (nothing is written). Otherwise the
    // file's normalised document; throws the read's host::FileSystemError (a symlink
    // in place of the file included) or the decoder's error, and leaves the file as it is.
    virtual ProofreadingSettingsDocument load();
    // Normalises with `now`, writes atomically (0600, folders made 0700 without
    // following a symlink) and returns what was written. Throws on any failure; the
    // earlier file then stays.
    virtual ProofreadingSettingsDocument save(const ProofreadingSettingsDocument& document, host::Date now);

    static ProofreadingProfile defaultProfile(host::Date now);
    static ProofreadingSettingsDocument defaultDocument(host::Date now);
    static ProofreadingSettingsDocument normalized(ProofreadingSettingsDocument document, host::Date now);
    static ProofreadingProfile normalizedProfile(ProofreadingProfile profile, host::Date now);
    // Whether a loaded document held values that only a write-back retires.
    static bool shouldPersistNormalizedLoad(const ProofreadingSettingsDocument& document);

private:
    void write(const ProofreadingSettingsDocument& document) const;

    std::filesystem::path settingsURL_;
    const host::Clock* clock_;
    std::mutex mutex_;  // one load or save at a time
};

}  // namespace kestovy
