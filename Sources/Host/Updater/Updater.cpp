/*
 * Implements FeedUpdater. An hourly repeating task on the main executor starts a background check
 * when automatic checks are on and the interval has passed, and checkForUpdates starts one on
 * demand. Each check fetches the feed on its own jthread, verifies the Ed25519 signature and keeps
 * the newest item above the running version. It then posts the outcome back to the executor, which
 * tells the delegate and stores the check time. The shared State lets posted tasks and observation
 * handles tell whether the updater still exists.
 */
#include "Host/Updater/Updater.hpp"

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Host/Time/Clock.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

namespace host {

namespace {

constexpr const char* automaticChecksKey = "SUEnableAutomaticChecks";
constexpr const char* automaticDownloadsKey = "SUAutomaticallyUpdate";
constexpr const char* lastCheckKey = "SULastCheckTime";
constexpr const char* feedURLKey = "SUFeedURL";

// Decodes standard base64, skipping blanks and line breaks and accepting '=' only at the end. Each
// character adds six bits to buffer, and a byte comes out whenever eight are available: "QQ=="
// gives 12 bits, so one byte is emitted and 4 bits are left.
std::optional<std::string> decodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;  // data after padding
        const int v = value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Six or more leftover bits mean a lone character that cannot finish a byte, so it is refused.
    // For example, "QUJDR" is 30 bits, giving 3 bytes with 6 bits left. Fewer leftover bits are
    // the zero fill of the last byte.
    if (padding > 2 || bits >= 6) return std::nullopt;
    return out;
}

// Verifies over the whole message with OpenSSL's one-shot verify and no digest, as Ed25519
// requires. Returns false if the key bytes are rejected, the context cannot be made, or the
// signature does not match.
bool verifyEd25519(const std::string& publicKey, const std::string& signature, const std::string& message) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()),
                                                publicKey.size());
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool valid = false;
    if (context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
        valid = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

// Splits on every dot and keeps empty pieces: "1." gives ["1", ""] and "" gives [""], because the
// loop runs once more when start reaches the end.
std::vector<std::string> versionParts(const std::string& version) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= version.size()) {
        const std::size_t end = std::min(version.find('.', start), version.size());
        parts.push_back(version.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool isNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// Held by shared_ptr so that queued tasks holding a copy, and observation handles holding a
// weak_ptr, can still reach it after the FeedUpdater is gone.
struct FeedUpdater::State {
    bool alive = true;
    // True from the start of runCheck until its finish runs on the executor. While true, both
    // checkForUpdates and the timer skip starting a second check.
    bool checking = false;
    std::uint64_t nextObserverID = 1;
    std::map<std::uint64_t, std::pair<UpdaterSetting, std::function<void(bool)>>> observers;
    TimerHandle timer;
    // Runs the network part of the latest check; it is joined before the next check starts and on
    // destruction.
    std::jthread worker;
};

FeedUpdater::FeedUpdater(Configuration configuration, UpdaterDelegate& delegate)
    : configuration_(std::move(configuration)), delegate_(delegate), state_(std::make_shared<State>()) {
    if (!configuration_.clock) configuration_.clock = &SystemClock::shared();
    const auto state = state_;
    // Returns at once when alive is false, so a run still queued after destruction does nothing.
    // With the default 24 hours, a check starts when no time is stored or when 86400 or more
    // seconds have passed since the stored time.
    auto maybeCheck = [this, state] {
        if (!state->alive || state->checking || !automaticallyChecksForUpdates()) return;
        const auto last = lastUpdateCheckDate();
        const double interval = std::chrono::duration<double>(configuration_.checkInterval).count();
        if (!last || configuration_.clock->now().timeIntervalSince(*last) >= interval) {
            runCheck(UpdateCheckKind::background);
        }
    };
    // Runs once soon after construction and then hourly, so a due check starts within an hour of
    // the interval passing.
    configuration_.executor->post(maybeCheck);
    state_->timer = configuration_.executor->postRepeating(std::chrono::hours(1), maybeCheck);
}

// Clears alive first so the finish the worker posts later skips the delegate. request_stop reaches
// the token that http->send was given.
FeedUpdater::~FeedUpdater() {
    state_->alive = false;
    state_->timer.cancel();
    state_->observers.clear();
    if (state_->worker.joinable()) {
        state_->worker.request_stop();
        state_->worker.join();
    }
}

void FeedUpdater::checkForUpdates() {
    if (state_->checking) return;
    runCheck(UpdateCheckKind::userInitiated);
}

void FeedUpdater::runCheck(UpdateCheckKind kind) {
    state_->checking = true;
    notify(UpdaterSetting::canCheckForUpdates, false);
    const std::optional<std::string> feed = delegate_.feedURLString();
    if (state_->worker.joinable()) state_->worker.join();  // the previous check has posted its end

    // Runs on the executor however the check ends. The check time is stored on failure too, so a
    // failing feed is retried only after a full interval.
    auto finish = [this, state = state_, kind](std::optional<UpdateItem> found, std::exception_ptr error) {
        if (!state->alive) return;
        state->checking = false;
        try {
            configuration_.defaults->setDouble(lastCheckKey, configuration_.clock->now().secondsSince1970);
        } catch (const std::exception&) {
            // Kept in memory; written with the next change.
        }
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                delegate_.didAbort(failure);
                delegate_.didFinishUpdateCycle(kind, &failure);
            }
        } else {
            if (found) {
                delegate_.didFindValidUpdate(*found);
            } else {
                delegate_.didNotFindUpdate(nullptr);
            }
            delegate_.didFinishUpdateCycle(kind, nullptr);
        }
        notify(UpdaterSetting::canCheckForUpdates, true);
    };

    // Even without a feed the failure is posted rather than reported here, so the delegate hears
    // of it from the executor after runCheck returns, as it would for a network check.
    if (!feed) {
        configuration_.executor->post(
            [finish] { finish(std::nullopt, std::make_exception_ptr(UpdaterError("No update feed is configured."))); });
        return;
    }
    MainExecutor* executor = configuration_.executor;
    // The thread works from copies of the configuration. Only finish, which runs back on the
    // executor, touches the updater.
    state_->worker = std::jthread([http = configuration_.http, url = *feed, key = configuration_.publicKey,
                                   current = configuration_.currentVersion, executor,
                                   finish](std::stop_token token) {
        std::optional<UpdateItem> found;
        std::exception_ptr error;
        try {
            HttpRequest request;
            request.url = url;
            request.headers = {{"Accept", "application/json"}};
            request.maxBodyByteCount = 1 << 20;
            request.totalTimeout = std::chrono::seconds(60);
            const HttpResponse response = http->send(request, token);
            if (response.status != 200) {
                throw UpdaterError("The update feed could not be loaded (HTTP status " +
                                   std::to_string(response.status) + ").");
            }
            // Keeps the highest version strictly above the running one. With current "1.9" and
            // items "1.9", "1.10" and "1.2", only "1.10" is kept.
            for (const UpdateItem& item : parseSignedFeed(response.body, key)) {
                if (compareVersions(item.version, current) <= 0) continue;
                if (!found || compareVersions(item.version, found->version) > 0) found = item;
            }
        } catch (...) {
            error = std::current_exception();
        }
        executor->post([finish, found, error] { finish(found, error); });
    });
}

bool FeedUpdater::canCheckForUpdates() const { return !state_->checking; }

bool FeedUpdater::automaticallyChecksForUpdates() const {
    return configuration_.defaults->boolValue(automaticChecksKey).value_or(true);
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool value) {
    try {
        configuration_.defaults->setBool(automaticChecksKey, value);
    } catch (const std::exception&) {
    }
    notify(UpdaterSetting::automaticallyChecksForUpdates, value);
}

bool FeedUpdater::automaticallyDownloadsUpdates() const {
    // Always false here, since allowsAutomaticUpdates returns false whatever the stored flag says.
    return allowsAutomaticUpdates() && configuration_.defaults->boolValue(automaticDownloadsKey).value_or(false);
}

void FeedUpdater::setAutomaticallyDownloadsUpdates(bool value) {
    try {
        configuration_.defaults->setBool(automaticDownloadsKey, value);
    } catch (const std::exception&) {
    }
    // Observers get the effective value, which stays false, not the value just stored.
    notify(UpdaterSetting::automaticallyDownloadsUpdates, automaticallyDownloadsUpdates());
}

std::optional<Date> FeedUpdater::lastUpdateCheckDate() const {
    const auto seconds = configuration_.defaults->doubleValue(lastCheckKey);
    if (!seconds) return std::nullopt;
    return Date::fromSecondsSince1970(*seconds);
}

std::optional<std::string> FeedUpdater::clearFeedURLFromUserDefaults() {
    auto old = configuration_.defaults->stringValue(feedURLKey);
    if (configuration_.defaults->exists(feedURLKey)) {
        try {
            configuration_.defaults->remove(feedURLKey);
        } catch (const std::exception&) {
        }
    }
    return old;
}

UpdaterObservation FeedUpdater::observe(UpdaterSetting setting, std::function<void(bool)> observer) {
    const std::uint64_t id = state_->nextObserverID++;
    state_->observers.emplace(id, std::make_pair(setting, observer));
    bool current = false;
    switch (setting) {
        case UpdaterSetting::canCheckForUpdates: current = canCheckForUpdates(); break;
        case UpdaterSetting::automaticallyChecksForUpdates: current = automaticallyChecksForUpdates(); break;
        case UpdaterSetting::automaticallyDownloadsUpdates: current = automaticallyDownloadsUpdates(); break;
        case UpdaterSetting::allowsAutomaticUpdates: current = allowsAutomaticUpdates(); break;
    }
    observer(current);
    std::weak_ptr<State> weak = state_;
    // The shared_ptr owns a null pointer but still calls its deleter when the last copy goes. The
    // weak_ptr makes a handle that outlives the updater do nothing.
    return UpdaterObservation(nullptr, [weak, id](void*) {
        if (const auto state = weak.lock()) state->observers.erase(id);
    });
}

void FeedUpdater::notify(UpdaterSetting setting, bool value) {
    // Copying the matching callbacks first lets a callback add or end observations without
    // disturbing the loop over the map.
    std::vector<std::function<void(bool)>> targets;
    for (const auto& [id, entry] : state_->observers) {
        if (entry.first == setting) targets.push_back(entry.second);
    }
    for (const auto& target : targets) target(value);
}

// Checks in order: the key decodes to 32 bytes, the body has string feed and signature members,
// and the signature verifies over the exact feed text. Only then is that text parsed for items.
std::vector<UpdateItem> FeedUpdater::parseSignedFeed(const std::string& body, const std::string& publicKey) {
    const auto key = decodeBase64(publicKey);
    if (!key || key->size() != 32) throw UpdaterError("The update signing key is not valid.");
    // Parsing with exceptions off yields a discarded value for bad JSON, which is_object rejects,
    // so malformed input becomes an UpdaterError.
    const nlohmann::json envelope = nlohmann::json::parse(body, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("feed") || !envelope["feed"].is_string() ||
        !envelope.contains("signature") || !envelope["signature"].is_string()) {
        throw UpdaterError("The update feed is not valid.");
    }
    const std::string feed = envelope["feed"].get<std::string>();
    const auto signature = decodeBase64(envelope["signature"].get<std::string>());
    if (!signature || !verifyEd25519(*key, *signature, feed)) {
        throw UpdaterError("The update feed's signature could not be verified.");
    }
    const nlohmann::json document = nlohmann::json::parse(feed, nullptr, false);
    if (!document.is_object() || !document.contains("items") || !document["items"].is_array()) {
        throw UpdaterError("The update feed is not valid.");
    }
    std::vector<UpdateItem> items;
    for (const nlohmann::json& entry : document["items"]) {
        if (!entry.is_object()) continue;
        const auto text = [&](const char* name) -> std::optional<std::string> {
            const auto found = entry.find(name);
            if (found == entry.end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        const auto version = text("version");
        const auto url = text("downloadURL");
        if (!version || version->empty() || !url || url->rfind("https://", 0) != 0) continue;
        items.push_back(UpdateItem{*version, text("releaseNotes").value_or(""), *url});
    }
    return items;
}

// Missing trailing parts count as "0", so "1.0" equals "1". Numeric parts lose leading zeros
// ("000" keeps one), and the longer number is larger. Equal lengths and any non-numeric part fall
// back to text comparison, so "1.0b" is above "1.0".
int FeedUpdater::compareVersions(const std::string& a, const std::string& b) {
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::string x = i < left.size() ? left[i] : "0";
        std::string y = i < right.size() ? right[i] : "0";
        if (isNumber(x) && isNumber(y)) {
            x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        }
        if (const int order = x.compare(y)) return order < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace host
