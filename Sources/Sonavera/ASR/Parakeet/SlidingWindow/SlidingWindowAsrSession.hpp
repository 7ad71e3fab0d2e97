#pragma once

// Recognition of several audio sources at once on one TDT model set: one started
// sliding-window recogniser per source, all sharing the set loaded once, and,
// independently, one loaded streaming engine per source.
//
// Thread-safe: the lock is never held while models load or recognisers start, so other
// calls go ahead meanwhile. Overlapping calls share work: a second createStream or
// createEngine for a source whose first is still under way waits for that one and
// returns its result, and overlapping model loads share one load.

#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace sonavera {

// How to make one streaming engine: the name the log gives it and the function that
// builds it (no models loaded yet).
struct StreamingEngineRequest {
    std::string displayName;
    std::function<std::shared_ptr<StreamingAsrManager>()> make;
};

class SlidingWindowAsrSession {
public:
    using ModelLoader = std::function<AsrModels(std::stop_token)>;

    // `loader` replaces the standard download and load of the v3 int8 set (for tests
    // and callers with their own model folders).
    explicit SlidingWindowAsrSession(ModelLoader loader = {});
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Loads the set unless it is loaded; throws the download's or loading's error.
    void loadModels(std::stop_token stopToken = {});

    // The source's recogniser: the existing one (with a warning; `config` is not
    // applied), else a new one with `config`, on the shared set (loaded first if needed)
    // and started. Throws SlidingWindowAsrError (modelsNotLoaded, invalidConfiguration),
    // or the loading or starting error; nothing is kept of a failed creation but a model
    // set it loaded.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, SlidingWindowAsrConfig config,
                                                          std::stop_token stopToken = {});
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the recogniser without stopping it: its holder still feeds and finishes it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine: the existing one (with a warning, whatever it is), else a new
    // one from the request with its models loaded. Throws the engine's loading error.
    std::shared_ptr<StreamingAsrManager> createEngine(const StreamingEngineRequest& engine, AudioSource source,
                                                      std::stop_token stopToken = {});
    // The same for one of the streaming model variants, built with its own defaults.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source,
                                                      std::stop_token stopToken = {});
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every recogniser and resets every engine (neither is finished or cleaned
    // up), then forgets them and the model set. Never throws.
    void cleanup();

private:
    template <class Value>
    using Pending = std::map<AudioSource, std::shared_future<std::shared_ptr<Value>>>;

    std::shared_ptr<const AsrModels> ensureModels(std::stop_token stopToken);

    AppLogger logger_{"SlidingWindowSession"};
    ModelLoader loader_;

    mutable std::mutex mutex_;
    std::shared_ptr<const AsrModels> loadedModels_;
    std::optional<std::shared_future<std::shared_ptr<const AsrModels>>> pendingLoad_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
    Pending<SlidingWindowAsrManager> pendingStreams_;
    Pending<StreamingAsrManager> pendingEngines_;
};

}  // namespace sonavera
