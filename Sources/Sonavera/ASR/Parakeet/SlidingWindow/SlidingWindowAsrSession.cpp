/*
 * Keeps one started sliding-window recogniser and one loaded streaming engine per audio source,
 * with every recogniser built on a single model set that the loader produces once. One mutex
 * guards the model pointer, both result maps and both pending-work maps, but it is released while
 * models load and while managers load or start. singleFlight and ensureModels publish a shared
 * future under the lock before releasing it, so an overlapping call for the same key waits on that
 * future instead of repeating the work. Results are stored before their pending entry is erased,
 * so a caller always finds one or the other.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

namespace sonavera {

namespace {

// Default loader: download, then load from the returned folder. Both steps get the same stop
// token, so a stop requested during either reaches it.
AsrModels downloadAndLoadDefaultSet(std::stop_token stopToken) {
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                            {}, stopToken);
    return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt, {},
                           stopToken);
}

// Runs `work` once per key at a time: a caller that finds the key's work under way waits
// for it and shares its result or error.
template <class Value, class Work>
std::shared_ptr<Value> singleFlight(std::mutex& mutex,
                                    std::map<AudioSource, std::shared_future<std::shared_ptr<Value>>>& pending,
                                    std::unique_lock<std::mutex>& lock, AudioSource key, Work work) {
    // The future is copied before unlocking because the map entry can be erased once the lock is
    // gone; get() rethrows the first caller's exception to every waiter.
    if (const auto running = pending.find(key); running != pending.end()) {
        const auto future = running->second;
        lock.unlock();
        return future.get();
    }
    std::promise<std::shared_ptr<Value>> promise;
    // The future is published while `lock` (passed in locked) is still held, so the next caller to
    // take the mutex finds it and joins instead of starting a second run.
    pending[key] = promise.get_future().share();
    lock.unlock();
    try {
        // `work` runs unlocked because the lambdas below lock `mutex` themselves; std::mutex is
        // not recursive, so holding it here would deadlock.
        auto value = work();
        {
            std::lock_guard relock(mutex);
            // Erasing before fulfilling is harmless: waiters already hold their own copy of the
            // shared future.
            pending.erase(key);
        }
        promise.set_value(value);
        return value;
    } catch (...) {
        {
            std::lock_guard relock(mutex);
            // On failure the key is freed, so the next call retries from scratch instead of
            // receiving the old error.
            pending.erase(key);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession(ModelLoader loader)
    : loader_(loader ? std::move(loader) : ModelLoader(downloadAndLoadDefaultSet)) {
    logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels(std::stop_token stopToken) {
    {
        std::lock_guard lock(mutex_);
        // Fast path for the usual case; ensureModels would otherwise just return the same pointer.
        if (loadedModels_) {
            logger_.info("Models already loaded, skipping initialization");
            return;
        }
    }
    ensureModels(std::move(stopToken));
}

// Same single-flight scheme as singleFlight, but with one slot; the result stays in loadedModels_
// until cleanup.
std::shared_ptr<const AsrModels> SlidingWindowAsrSession::ensureModels(std::stop_token stopToken) {
    std::unique_lock lock(mutex_);
    if (loadedModels_) return loadedModels_;
    if (pendingLoad_) {
        const auto future = *pendingLoad_;
        lock.unlock();
        return future.get();
    }
    std::promise<std::shared_ptr<const AsrModels>> promise;
    pendingLoad_ = promise.get_future().share();
    lock.unlock();
    try {
        logger_.info("Loading ASR models for session...");
        // Runs unlocked with the first caller's stop token only: callers that join later cannot
        // stop this load with their own tokens.
        auto models = std::make_shared<const AsrModels>(loader_(stopToken));
        {
            std::lock_guard relock(mutex_);
            // loadedModels_ is set and pendingLoad_ cleared under one lock, so no caller sees both
            // empty and starts a second load.
            loadedModels_ = models;
            pendingLoad_.reset();
        }
        logger_.info("ASR models loaded successfully");
        promise.set_value(models);
        return models;
    } catch (...) {
        {
            std::lock_guard relock(mutex_);
            pendingLoad_.reset();
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               SlidingWindowAsrConfig config,
                                                                               std::stop_token stopToken) {
    // Logs and passes the stream through; used both for a stored stream and for a caller that
    // joined a creation already under way.
    const auto existing = [&](std::shared_ptr<SlidingWindowAsrManager> stream) {
        logger_.warning(std::string("Stream already exists for source: ") + audioSourceName(source) +
                        ". Returning existing stream.");
        return stream;
    };
    std::unique_lock lock(mutex_);
    if (const auto found = streams_.find(source); found != streams_.end()) return existing(found->second);
    // Checked under the same lock singleFlight starts with, so it is true exactly when this call
    // will wait on another's work. For example, the second of two overlapping calls for one source
    // gets the first call's manager with a warning, and its `config` is ignored.
    const bool joining = pendingStreams_.contains(source);
    auto stream = singleFlight(mutex_, pendingStreams_, lock, source, [&] {
        std::shared_ptr<const AsrModels> models;
        {
            std::lock_guard check(mutex_);
            models = loadedModels_;
        }
        // Called unlocked, since ensureModels takes mutex_ itself.
        if (!models) models = ensureModels(stopToken);
        if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
        logger_.info(std::string("Creating new stream for source: ") + audioSourceName(source));
        auto manager = std::make_shared<SlidingWindowAsrManager>(std::move(config));
        manager->loadModels(models);
        manager->startStreaming(source);
        // The manager is stored only after its models load and streaming starts, so a failed
        // creation leaves no entry.
        std::lock_guard store(mutex_);
        streams_[source] = manager;
        return manager;
    });
    return joining ? existing(std::move(stream)) : stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    // A stream still being created is not found here until it is stored.
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    // Only the session's reference is dropped; nothing is cancelled.
    if (streams_.erase(source) > 0) {
        logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
    }
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can iterate it without the lock.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(const StreamingEngineRequest& engine,
                                                                           AudioSource source,
                                                                           std::stop_token stopToken) {
    const auto existing = [&](std::shared_ptr<StreamingAsrManager> found) {
        logger_.warning(std::string("Engine already exists for source: ") + audioSourceName(source) +
                        ". Returning existing engine.");
        return found;
    };
    std::unique_lock lock(mutex_);
    if (const auto found = engines_.find(source); found != engines_.end()) return existing(found->second);
    const bool joining = pendingEngines_.contains(source);
    // Same flow as createStream, but the engine loads its own models with the stop token and is
    // stored only after that succeeds.
    auto made = singleFlight(mutex_, pendingEngines_, lock, source, [&] {
        logger_.info("Creating " + engine.displayName + " engine for source: " + audioSourceName(source));
        auto manager = engine.make();
        manager->loadModels(stopToken);
        std::lock_guard store(mutex_);
        engines_[source] = manager;
        return manager;
    });
    return joining ? existing(std::move(made)) : made;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source,
                                                                           std::stop_token stopToken) {
    // `variant` is captured by value because the request's function is called later, inside
    // singleFlight.
    return createEngine(
        StreamingEngineRequest{variant.displayName(),
                               [variant] { return std::shared_ptr<StreamingAsrManager>(variant.createManager()); }},
        source, std::move(stopToken));
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) {
        logger_.info(std::string("Removed engine for source: ") + audioSourceName(source));
    }
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    // The maps are copied so that cancel and reset run without the lock.
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    {
        std::lock_guard lock(mutex_);
        streams = streams_;
    }
    for (const auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
    }
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        engines = engines_;
    }
    for (const auto& [source, engine] : engines) {
        try {
            // Failures are swallowed so the remaining engines are still reset and cleanup never
            // throws; the log line follows either way.
            engine->reset();
        } catch (...) {
            // A reset failure leaves nothing to do here.
        }
        logger_.info(std::string("Reset engine for source: ") + audioSourceName(source));
    }
    {
        std::lock_guard lock(mutex_);
        streams_.clear();
        engines_.clear();
        // Only the session's reference is dropped; the next loadModels or createStream loads a new
        // set.
        loadedModels_.reset();
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonavera
