#pragma once

#include "KestovyRecordingTranscribe/TranscriptionDictionaryEntry.hpp"

#include <vector>

namespace kestovy::fixture {

// Five dictionary entries in the store's order (priority descending), three enabled,
// each field the views search or show filled somewhere: a locale badge, none and the
// empty identifier, a reading, aliases, a category, a pronunciation and notes that
// the search must not see, and a markup-like surface shown as typed.
inline std::vector<TranscriptionDictionaryEntry> uiDictionaryEntries() {
    const host::Date at{1'741'510'800};
    auto entry = [&](const char* id, const char* surface, std::optional<std::string> locale, bool enabled,
                     std::int64_t priority) {
        TranscriptionDictionaryEntry e;
        e.id = id;
        e.surface = surface;
        e.locale = std::move(locale);
        e.enabled = enabled;
        e.priority = priority;
        e.createdAt = at;
        e.updatedAt = at;
        return e;
    };
    std::vector<TranscriptionDictionaryEntry> entries;
    auto& tokyo = entries.emplace_back(entry("E1", "東京", "ja-JP", true, 80));
    tokyo.category = "地名";
    tokyo.reading = "とうきょう";
    tokyo.aliases = {"トーキョー"};
    auto& latin = entries.emplace_back(entry("E2", "Tokyo", "en-US", true, 70));
    latin.aliases = {"TYO"};
    auto& product = entries.emplace_back(entry("E3", "Kestovy", std::nullopt, true, 60));
    product.category = "製品";
    product.reading = "けすとゔぃ";
    product.aliases = {"kesto", "ケストビー"};
    product.pronunciation = "kes-toh-vee";
    product.notes = "会議録音アプリ";
    auto& osaka = entries.emplace_back(entry("E4", "大阪", "ja-JP", false, 50));
    osaka.reading = "おおさか";
    entries.push_back(entry("E5", "<b>x</b>", "", false, 40));
    return entries;
}

}  // namespace kestovy::fixture
