/*
 * Builds the proofreading settings pane's display state from its inputs, and holds the small
 * profile edits the pane applies. proofreadingSettingsViewState is a pure mapping: the blankness
 * of the typed key and the model name, the saved-key flag and a running test decide the titles,
 * the enabled flags, the reasons shown for disabled buttons and the key status row. isBlankText is
 * the common test for "nothing typed", applied to both the key and the model.
 */
#include "KestovyUI/Model/ProofreadingSettingsViewState.hpp"

#include <algorithm>
#include <array>

namespace kestovy {

bool isBlankText(std::string_view text) {
    // UTF-8 byte sequences of non-ASCII spaces, compared byte for byte against the text.
    static constexpr std::array<std::string_view, 8> wideSpaces = {
        "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\u0085"};
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII space plus tab through carriage return, which covers tab, newline, vertical tab,
        // form feed and CR.
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        bool matched = false;
        for (std::string_view space : wideSpaces) {
            // substr stops at the end of the text, so a sequence cut short there fails to match
            // and the text counts as not blank.
            if (text.substr(i, space.size()) == space) {
                i += space.size();
                matched = true;
                break;
            }
        }
        // U+2000 to U+200A: E2 80 80..8A.
        if (!matched && text.size() - i >= 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80
            && static_cast<unsigned char>(text[i + 2]) >= 0x80 && static_cast<unsigned char>(text[i + 2]) <= 0x8A) {
            i += 3;
            matched = true;
        }
        if (!matched) return false;
    }
    return true;
}

std::string_view proofreadingModelHint(ProofreadingProvider provider) {
    switch (provider) {
        case ProofreadingProvider::openAI:
            return "記入例: gpt-5.5。速度と費用を重視する場合はgpt-5.4-miniも選べます。";
        case ProofreadingProvider::anthropic:
            return "記入例: claude-sonnet-4-6。校正品質を優先し、Sonnet以上を推奨します。";
        case ProofreadingProvider::gemini:
            return "記入例: gemini-3.5-flash。安定版Flashとして速度と品質のバランスが良いモデルです。";
    }
    // Reached only for a provider outside the enumerators, which gets no hint.
    return {};
}

void chooseProvider(ProofreadingProfile& profile, ProofreadingProvider provider) {
    // Switching provider replaces the model with that provider's recommendation and resets the
    // output token limit. Temperature and chunk size are left as they were.
    profile.provider = provider;
    profile.model = std::string(ProofreadingProviderInfo::recommendedModelID(provider));
    profile.maxOutputTokens = ProofreadingProviderInfo::recommendedMaxOutputTokens;
}

void resetAdvancedSettings(ProofreadingProfile& profile) {
    profile.temperature = ProofreadingProfile::defaultTemperature;
    profile.maxOutputTokens = ProofreadingProviderInfo::recommendedMaxOutputTokens;
    profile.maxInputCharactersPerChunk = ProofreadingProfile::defaultMaxInputCharactersPerChunk;
}

// Only a lower bound is applied: 500 commits as 1024 and 4096 stays 4096. The chunk size works the
// same way with a floor of 1000.
std::int64_t committedMaxOutputTokens(std::int64_t value) { return std::max<std::int64_t>(value, 1024); }
std::int64_t committedMaxInputCharactersPerChunk(std::int64_t value) { return std::max<std::int64_t>(value, 1000); }

ProofreadingSettingsViewState proofreadingSettingsViewState(const ProofreadingPaneInputs& inputs) {
    ProofreadingSettingsViewState state;
    // A key counts as pending as soon as the field holds any non-space character.
    state.hasPendingKey = !isBlankText(inputs.typedKey);
    state.connectionFooter =
        state.hasPendingKey
            ? "「テストして保存」は接続確認に成功したあと、そのAPIキーをキーリングへ保存します。"
              "追加で保存ボタンを押す必要はありません。録音音声そのものは送信しません。"
            : "AI校正は、ここで選んだ外部AI APIへ文字起こしテキストを送信して実行します。録音音声そのものは送信しません。";
    state.modelPlaceholder = ProofreadingProviderInfo::modelPlaceholder(inputs.profile.provider);
    state.modelHint = std::string(proofreadingModelHint(inputs.profile.provider));
    state.testTitle = state.hasPendingKey ? "テストして保存" : "通信テスト";
    // Testing needs a non-blank model, a key that is either typed or already saved, and no test in
    // progress.
    state.testEnabled = !isBlankText(inputs.profile.model) && (state.hasPendingKey || inputs.apiKeyConfigured)
                        && !inputs.isTestingConnection;
    state.saveOnlyEnabled = state.hasPendingKey;
    state.deleteEnabled = inputs.apiKeyConfigured;
    // Reasons are chosen by priority: a running test first, then a missing model, then a missing
    // key. A blank model with no key shows only the model reason. The last branch can only mean
    // the key is missing, because the other causes are handled above it.
    if (inputs.isTestingConnection) {
        state.testDisabledReason = connectionTestRunningReason;
    } else if (isBlankText(inputs.profile.model)) {
        state.testDisabledReason = proofreadingModelMissingReason;
    } else if (!state.testEnabled) {
        state.testDisabledReason = proofreadingKeyMissingReason;
    }
    if (!state.saveOnlyEnabled) state.saveOnlyDisabledReason = noKeyToSaveReason;
    if (!state.deleteEnabled) state.deleteDisabledReason = noKeyToDeleteReason;
    state.showsKeySpinner = inputs.isTestingConnection;
    // This row reflects only the saved key; a typed but unsaved key still shows 未設定.
    if (inputs.apiKeyConfigured) {
        state.keyStatusText = "保存済み";
        state.keyStatusSymbol = "checkmark.seal.fill";
        state.keyStatusColor = ColorRole::green;
    } else {
        state.keyStatusText = "未設定";
        state.keyStatusSymbol = "exclamationmark.triangle";
        state.keyStatusColor = ColorRole::secondary;
    }
    // A notice takes precedence, and statusLine stays empty even when a status message is present.
    if (inputs.notice) {
        state.notice = inputs.notice;
    } else {
        state.statusLine = inputs.statusMessage;
    }
    return state;
}

}  // namespace kestovy
