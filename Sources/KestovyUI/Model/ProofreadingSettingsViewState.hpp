#pragma once

#include "KestovyProofreading/ProofreadingModels.hpp"
#include "KestovyProofreading/ProofreadingSettingsModel.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy {

// What the proofreading pane reads: the selected profile and the model's flags and
// messages, with the key being typed (the pane's own state).
struct ProofreadingPaneInputs {
    ProofreadingProfile profile;
    std::string typedKey;
    bool apiKeyConfigured = false;
    bool isTestingConnection = false;
    std::optional<std::string> statusMessage;
    std::optional<ProofreadingSettingsNotice> notice;
};

struct ProofreadingSettingsViewState {
    bool hasPendingKey = false;
    std::string connectionFooter;
    std::string modelPlaceholder;
    std::string modelHint;
    std::string testTitle;
    bool testEnabled = false;
    bool saveOnlyEnabled = false;
    bool deleteEnabled = false;
    // Why each key button is off (tooltip, accessible description); empty while enabled.
    std::string testDisabledReason{};
    std::string saveOnlyDisabledReason{};
    std::string deleteDisabledReason{};
    bool showsKeySpinner = false;  // in place of the key status while a test runs
    std::string keyStatusText;
    std::string keyStatusSymbol;
    ColorRole keyStatusColor = ColorRole::secondary;
    // At most one of them: a notice hides the status line.
    std::optional<ProofreadingSettingsNotice> notice;
    std::optional<std::string> statusLine;

    friend bool operator==(const ProofreadingSettingsViewState&, const ProofreadingSettingsViewState&) = default;
};

ProofreadingSettingsViewState proofreadingSettingsViewState(const ProofreadingPaneInputs& inputs);

// The key buttons' reasons; the test's are the texts a test run would fail with.
inline constexpr std::string_view connectionTestRunningReason = "AI校正APIへ接続しています";
inline constexpr std::string_view proofreadingModelMissingReason = "AI校正のモデル設定が未完了です。";
inline constexpr std::string_view proofreadingKeyMissingReason = "AI校正のAPIキーが未設定です。";
inline constexpr std::string_view noKeyToSaveReason = "保存するAPIキーが入力されていません";
inline constexpr std::string_view noKeyToDeleteReason = "保存済みのAPIキーがありません";

// True when nothing but white space (Unicode's, the ideographic space included) and newlines.
bool isBlankText(std::string_view text);

// The profile edits of the pane, each changing only its own fields.
void chooseProvider(ProofreadingProfile& profile, ProofreadingProvider provider);
void resetAdvancedSettings(ProofreadingProfile& profile);
std::int64_t committedMaxOutputTokens(std::int64_t value);
std::int64_t committedMaxInputCharactersPerChunk(std::int64_t value);

std::string_view proofreadingModelHint(ProofreadingProvider provider);

}  // namespace kestovy
