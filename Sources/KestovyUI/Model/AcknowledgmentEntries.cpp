/*
 * Builds the ordered list of licence notice cards the acknowledgments view shows. Five cards
 * written out by hand come first: the diarization engine, its bundled components, the diarization
 * model and the echo-cancellation library. The model card's source line comes from
 * diarizationRepositoryURL(hubBaseURL). A table of linked libraries then passes one by one through
 * linkedLibraryEntry, which builds each card's body from the library's use, title, licence, rights
 * line and notice file names. Each card's files vector repeats the file names its body text
 * mentions, so the two must be edited together.
 */
#include "KestovyUI/Model/AcknowledgmentEntries.hpp"

#include "KestovyUI/Model/DiarizationIntroViewState.hpp"

namespace kestovy {
namespace {

// The three-clause BSD licence of the echo-cancellation library, as its notice gives it.
constexpr const char* webRTCLicence =
    "Copyright (c) 2011, The WebRTC project authors. All rights reserved.\n\n"
    "Redistribution and use in source and binary forms, with or without modification, are permitted provided "
    "that the following conditions are met:\n\n"
    "  * Redistributions of source code must retain the above copyright notice, this list of conditions and "
    "the following disclaimer.\n\n"
    "  * Redistributions in binary form must reproduce the above copyright notice, this list of conditions and "
    "the following disclaimer in the documentation and/or other materials provided with the distribution.\n\n"
    "  * Neither the name of Google nor the names of its contributors may be used to endorse or promote "
    "products derived from this software without specific prior written permission.\n\n"
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\" AND ANY EXPRESS OR IMPLIED "
    "WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A "
    "PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE LIABLE FOR "
    "ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED "
    "TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) "
    "HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING "
    "NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE "
    "POSSIBILITY OF SUCH DAMAGE.";

// A library the application links: what it is used for, its rights notice, and the
// Debian copyright file staged for it (names kept in step with
// cmake/KestovyThirdPartyNotices.cmake).
struct LinkedLibrary {
    // Used twice: as the card's title and inside the composed body sentence.
    const char* title;
    const char* license;
    // A phrase naming what the library does, placed at the very start of the body, before the
    // title.
    const char* use;
    const char* rights;
    // Names of notice files in the notices folder. They appear in the body in this order and are
    // copied unchanged into the entry's files.
    std::vector<std::string> files;
};

// Composes the body in a fixed order: the use sentence with the title, the licence sentence, a
// blank line, the rights line, a blank line, and the sentence pointing at the notices folder. For
// Qt 6 the two files come out as one bracketed run with the separator between them.
AcknowledgmentEntry linkedLibraryEntry(const LinkedLibrary& library) {
    std::string fileList;
    for (std::size_t i = 0; i < library.files.size(); ++i) {
        // The separator goes only before the second and later names. One file gives just its name;
        // an empty list leaves nothing between the brackets.
        if (i > 0) fileList += "」と「";
        fileList += library.files[i];
    }
    std::string body = std::string(library.use) + "に " + library.title + " を利用しています。" + library.license +
                       " の条件で配布されています。\n\n" + library.rights +
                       "\n\n権利表記とライセンス全文（Debian パッケージの copyright ファイル）は ThirdPartyNotices フォルダーの「" +
                       fileList + "」にあります。";
    // The members follow AcknowledgmentEntry's order of title, license, body and files. The
    // library's title and licence text become the card's title and license.
    return {library.title, library.license, std::move(body), library.files};
}

}  // namespace

// The cards are appended in display order. Two calls with the same hubBaseURL build equal lists,
// since the only input that varies is the URL lookup.
std::vector<AcknowledgmentEntry> acknowledgmentEntries(const std::string& hubBaseURL) {
    std::vector<AcknowledgmentEntry> entries;
    entries.push_back({"Sonavera", "Apache License 2.0",
                       "話者分離エンジンは音声推論パッケージ Sonavera を利用しています。Sonavera は Apache License 2.0 "
                       "の条件で配布されています。ライセンス全文は ThirdPartyNotices フォルダーの「Sonavera-LICENSE.txt」"
                       "にあります。\n\nCopyright The Sonavera Authors",
                       {"Sonavera-LICENSE.txt"}});
    // One card covers two components, so its license field names both licences. Its files list has
    // both files, matching the body.
    entries.push_back({"Sonavera third-party components", "fastcluster: BSD-2-Clause / VBx: Attribution",
                       "Sonavera が利用する fastcluster と VBx のライセンスは、ThirdPartyNotices フォルダーの"
                       "「Sonavera-fastcluster-LICENSE.txt」と「Sonavera-vbx-LICENSE.txt」にあります。",
                       {"Sonavera-fastcluster-LICENSE.txt", "Sonavera-vbx-LICENSE.txt"}});

    // When this optional is empty, value_or below puts the repository identifier itself on the
    // source line in place of an address.
    const auto repositoryURL = diarizationRepositoryURL(hubBaseURL);
    entries.push_back(
        {diarizationRepository, "Creative Commons Attribution 4.0 (CC-BY-4.0)",
         std::string("このモデルリポジトリは話者分離モデルです。本アプリは必要なモデルファイルを固定したリビジョンで上流の"
                     "モデルハブのリポジトリから取得し、SHA-256 で検証してからローカルに保存します。独自のミラーアーカイブは"
                     "配布していません。\n\n出典: ") +
             repositoryURL.value_or(diarizationRepository) + "\nライセンス: " + diarizationLicenceURL +
             "\n\n取得の際はモデルハブに接続しますが、録音した音声や文字起こしのテキストは送信しません。"
             "上流のモデルカードはベースモデルとして pyannote/speaker-diarization-community-1 を挙げています。"
             "音声区間検出、話者埋め込み、クラスタリングの出典と引用は ThirdPartyNotices フォルダーの"
             "「DiarizationModel-ATTRIBUTION.txt」にあります。上流の作者および組織は、これによって本アプリを推奨または"
             "保証するものではありません。",
         {"DiarizationModel-ATTRIBUTION.txt"}});
    // This card does not go through linkedLibraryEntry. It embeds the whole webRTCLicence text
    // plus a patent-grant sentence, and it names two files.
    entries.push_back({"webrtc-audio-processing (WebRTC AEC3)", "BSD-3-Clause + 特許許諾 (WebRTC PATENTS)",
                       std::string("マイク音声のクリーニング（エコー除去）に WebRTC Audio Processing バージョン 0.3 を"
                                   "利用しています。\n\n") +
                           webRTCLicence +
                           "\n\nWebRTC の PATENTS ファイルによる追加の特許許諾が適用されます。全文は ThirdPartyNotices "
                           "フォルダーの「WebRTC-AudioProcessing-COPYING.txt」と「WebRTC-PATENTS.txt」にあります。",
                       {"WebRTC-AudioProcessing-COPYING.txt", "WebRTC-PATENTS.txt"}});

    // The table's order is the order of the cards after the fixed ones. Each files list must match
    // what is staged into the notices folder, because the body text points readers there.
    const LinkedLibrary libraries[] = {
        {"Qt 6", "GNU LGPL v3", "画面の表示", "Copyright (C) The Qt Company Ltd.",
         {"Qt6-copyright.txt", "Qt6-Svg-copyright.txt"}},
        {"ICU", "Unicode License", "文字列の処理と日付の書式", "Copyright © 1991-2022 Unicode, Inc.",
         {"ICU-copyright.txt"}},
        {"OpenSSL", "Apache License 2.0", "ハッシュ計算と署名の検証", "Copyright 1995-2020 The OpenSSL Project Authors",
         {"OpenSSL-copyright.txt"}},
        {"curl (libcurl)", "curl License", "モデルと更新情報のダウンロード",
         "Copyright (c) 1997-2022, Daniel Stenberg, <daniel@haxx.se>, and many contributors",
         {"curl-copyright.txt"}},
        // Debian builds FFmpeg with its GPL parts, so the libraries as shipped are GPL v2+.
        {"FFmpeg", "GNU GPL v2 以降（Debian のビルド。大部分のソースは GNU LGPL v2.1 以降）", "音声ファイルの読み込みと変換",
         "Copyright (c) the FFmpeg developers", {"FFmpeg-copyright.txt"}},
        {"PulseAudio (libpulse)", "GNU LGPL v2.1 以降", "録音と再生",
         "Copyright (C) 2004-2009 Lennart Poettering and the PulseAudio authors", {"PulseAudio-copyright.txt"}},
        {"libarchive", "BSD-2-Clause", "モデルアーカイブの展開", "Copyright (c) 2003-2018 Tim Kientzle",
         {"libarchive-copyright.txt"}},
        {"libsecret", "GNU LGPL v2.1 以降", "APIキーのキーリングへの保存",
         "Copyright Collabora Ltd, Red Hat Inc, Stef Walter, Josh Davis", {"libsecret-copyright.txt"}},
        {"GLib", "GNU LGPL v2.1 以降", "キーリングとの通信", "Copyright (C) the GLib authors", {"GLib-copyright.txt"}},
        {"OpenBLAS", "BSD-3-Clause", "音声推論の行列演算",
         "Copyright (c) 2011-2022 The OpenBLAS Project; Copyright (c) 2009-2010 The University of Texas at Austin",
         {"OpenBLAS-copyright.txt"}},
        {"KISS FFT", "BSD-3-Clause", "音声の周波数解析", "Copyright (c) 2003-2022, Mark Borgerding",
         {"KissFFT-copyright.txt"}},
        {"libuuid (util-linux)", "BSD-3-Clause", "識別子の生成", "Copyright (C) 1996-2007 Theodore Ts'o",
         {"libuuid-copyright.txt"}},
        {"simdjson", "Apache License 2.0", "JSON の読み込み", "Copyright 2019-2020 Daniel Lemire, Geoff Langdale",
         {"simdjson-copyright.txt"}},
        {"JSON for Modern C++ (nlohmann/json)", "MIT License", "JSON の読み書き", "Copyright (c) 2013-2022 Niels Lohmann",
         {"nlohmann-json-copyright.txt"}},
        {"PocketSphinx", "BSD-2-Clause", "英語の音声認識",
         "Copyright (c) 1995-2014 Carnegie Mellon University; 2014-2015 Alpha Cephei Inc.",
         {"PocketSphinx-copyright.txt"}},
        {"LibTorch (PyTorch)", "BSD-3-Clause", "話者分離モデルの実行", "Copyright (c) Facebook, Inc. and its affiliates",
         {"LibTorch-copyright.txt"}},
    };
    // Each row becomes exactly one card, appended after the fixed cards.
    for (const LinkedLibrary& library : libraries) entries.push_back(linkedLibraryEntry(library));
    return entries;
}

}  // namespace kestovy
