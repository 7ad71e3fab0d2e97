/*
 * Builds the content of the sheet shown before speaker separation, and the link to the model
 * repository's page on the hub. The download mode has two shapes. Without a configured model
 * source it returns early with a privacy bullet, the missing-source warning and only a close
 * button. Otherwise it lists privacy, first-download and licence bullets. The options mode has no
 * description and no bullets, and only the toggles and the confirm title differ by flag.
 */
#include "KestovyUI/Model/DiarizationIntroViewState.hpp"

namespace kestovy {

DiarizationIntroViewState diarizationIntroViewState(DiarizationIntroMode mode, bool isLowMemoryMachine,
                                                    bool showsMicSelfOnlyOption, bool modelSourceConfigured) {
    DiarizationIntroViewState state;
    // The early return below leaves the mic option, memory warning and source line false and
    // confirmTitle empty, since showsConfirm is false and nothing can be run.
    const bool download = mode == DiarizationIntroMode::download;
    state.cancelTitle = "キャンセル";
    if (download && !modelSourceConfigured) {
        state.description = "録音内の話者を自動で判別し、発話ごとに「話者1」「話者2」…のラベルを付けます。";
        state.bullets = {
            {"lock.shield", "話者分離の処理はこのPC上で行われ、録音音声や文字起こし本文は外部に送信されません。"},
            {"exclamationmark.triangle", diarizationSourceMissingText},
        };
        state.showsConfirm = false;
        state.cancelTitle = "閉じる";
        return state;
    }
    if (download) {
        state.description = "録音内の話者を自動で判別し、発話ごとに「話者1」「話者2」…のラベルを付けます。";
        state.bullets = {
            {"lock.shield", "話者分離の処理はこのPC上で行われ、録音音声や文字起こし本文は外部に送信されません。"},
            {"arrow.down.circle",
             std::string("初回のみHugging Face上の ") + diarizationRepository + " から判別モデルを取得します（約14MB）。"},
            {"doc.text",
             "モデルはCC-BY-4.0で提供され、上流プロジェクトがKestovyを推奨または承認していることを示すものではありません。"},
        };
    }
    // These flags and the confirm title are set for both modes, so an options-mode sheet differs
    // from a configured download sheet only in description, bullets, showsSource and title.
    state.showsMicOption = showsMicSelfOnlyOption;
    state.showsMemoryWarning = isLowMemoryMachine;
    state.showsSource = download;
    state.confirmTitle = download ? "ダウンロードして実行" : "実行";
    return state;
}

std::optional<std::string> diarizationRepositoryURL(const std::string& hubBaseURL) {
    const std::string scheme = "https://";
    if (hubBaseURL.size() <= scheme.size() || hubBaseURL.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    // Nothing but a host (and path) after the scheme: no credentials, spaces or controls.
    for (char c : hubBaseURL) {
        const auto byte = static_cast<unsigned char>(c);
        // Any control byte, space, DEL, '@' or backslash anywhere rejects the whole address. Bytes
        // of 0x80 and above pass.
        if (byte <= 0x20 || byte == 0x7F || c == '@' || c == '\\') return std::nullopt;
    }
    std::string base = hubBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + diarizationRepository;
}

}  // namespace kestovy
