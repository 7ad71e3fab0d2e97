/*
 * Provides the context-overflow error, a model that is always unavailable, and the scripted test
 * model. The scripted model's setters, calls() and respond share one mutex. respond logs each call
 * first, then applies the unavailable and overflow settings, and only then runs the responder. The
 * responder is copied under the lock and called outside it, so it may call the setters or calls()
 * itself; its index is the call's position in calls().
 */
#include "Host/LanguageModel/LanguageModel.hpp"

namespace host {

LanguageModelError LanguageModelError::contextWindowExceeded() {
    return LanguageModelError(Kind::contextWindowExceeded, "Exceeded model context window size.");
}

namespace {

class UnavailableLanguageModel final : public LanguageModel {
public:
    explicit UnavailableLanguageModel(std::string reason) : reason_(std::move(reason)) {}
    std::optional<std::string> unavailableReason() const override { return reason_; }
    std::string respond(const std::string&, const std::string&, const LanguageModelOptions&,
                        std::stop_token) const override {
        // Every exchange throws unavailable with the reason given at construction.
        throw LanguageModelError(LanguageModelError::Kind::unavailable, reason_);
    }

private:
    std::string reason_;
};

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (two bytes) counts as one.
std::size_t scalarCount(const std::string& text) {
    std::size_t count = 0;
    for (const unsigned char byte : text) count += (byte & 0xC0U) != 0x80U ? 1 : 0;
    return count;
}

}  // namespace

std::shared_ptr<const LanguageModel> makeUnavailableLanguageModel(std::string reason) {
    return std::make_shared<UnavailableLanguageModel>(std::move(reason));
}

void ScriptedLanguageModel::setUnavailableReason(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    unavailableReason_ = std::move(reason);
}

void ScriptedLanguageModel::setOverflowAbove(std::optional<std::size_t> characters) {
    std::lock_guard lock(mutex_);
    overflowAbove_ = characters;
}

void ScriptedLanguageModel::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::optional<std::string> ScriptedLanguageModel::unavailableReason() const {
    std::lock_guard lock(mutex_);
    return unavailableReason_;
}

std::string ScriptedLanguageModel::respond(const std::string& instructions, const std::string& prompt,
                                           const LanguageModelOptions& options, std::stop_token) const {
    Responder responder;
    std::size_t index = 0;
    Call call{instructions, prompt, options};
    {
        std::lock_guard lock(mutex_);
        index = calls_.size();
        calls_.push_back(call);
        // The call was pushed above, so it stays in calls() even when one of these throws.
        if (unavailableReason_) throw LanguageModelError(LanguageModelError::Kind::unavailable, *unavailableReason_);
        // The limit is exclusive: with overflowAbove 10, a 10-scalar prompt passes and an
        // 11-scalar one throws.
        if (overflowAbove_ && scalarCount(prompt) > *overflowAbove_) throw LanguageModelError::contextWindowExceeded();
        responder = responder_;
    }
    // Without a responder the reply is empty; the stop token is ignored.
    return responder ? responder(call, index) : std::string{};
}

std::vector<ScriptedLanguageModel::Call> ScriptedLanguageModel::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace host
