/*
 * Tests the library list model: filteredRecordings returns the indices of recordings that match a
 * query and a status filter, groupedRecordings buckets those indices into day sections titled
 * today, yesterday or a locale date, and LibraryListIndex must return the same results as these
 * plain functions while building per-record entries only when a record changes. All fixture times
 * are parsed in Tokyo, and the calendar's "now" is fixed at 1 March 2026 10:00, so day titles come
 * out the same on every run. The indices that filtering returns are passed straight into grouping,
 * so both calls must be given the same list. Metric pills and the empty-library texts are checked
 * at the end.
 */
#include "Host/Time/LocalTime.hpp"
#include "KestovyUI/Model/LibraryList.hpp"
#include "Support/ScopedTimeZone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Every fixture time is parsed in this zone and the calendar uses it too, so day edges fall at
// Tokyo midnight whatever zone the machine runs in.
const host::TimeZone tokyo = host::TimeZone::named("Asia/Tokyo");

// The text must match "yyyy-MM-dd HH:mm", because the parse result is dereferenced without a
// check.
host::Date tokyoTime(const char* text) { return *host::parseDate(text, "yyyy-MM-dd HH:mm", "en_US_POSIX", tokyo); }

// Gives every record the same created, updated and started time, and a mic file path in both the
// audio and artifacts fields.
Recording make(std::string id, RecordingStatus status, const char* createdAt) {
    Recording recording;
    recording.sessionID = std::move(id);
    recording.status = status;
    recording.createdAt = tokyoTime(createdAt);
    recording.updatedAt = recording.createdAt;
    recording.startedAt = recording.createdAt;
    recording.audio.relativePath = "mic.caf";
    recording.artifacts.micAudioPath = "mic.caf";
    return recording;
}

// Thirty recordings over 27 February to 1 March 2026 (Tokyo), ten a day, in the
// store's order (newest first) except where a test says otherwise.
std::vector<Recording> thirtyRecordings() {
    // The status is picked by the running index modulo five, so ready takes indices 0 and 4 of
    // each five: 12 of the 30 are ready, and transcribed, summarized and failed have 6 each, which
    // the filter table below relies on.
    constexpr RecordingStatus statuses[] = {RecordingStatus::ready,      RecordingStatus::transcribed,
                                            RecordingStatus::summarized, RecordingStatus::failed,
                                            RecordingStatus::ready};
    // The days are listed newest first, so the whole list runs newest first.
    const char* days[] = {"2026-03-01", "2026-02-28", "2026-02-27"};
    std::vector<Recording> list;
    for (int day = 0; day < 3; ++day) {
        for (int i = 0; i < 10; ++i) {
            char time[32];
            // The times step down within a day: i=0 gives 18:00, i=1 17:05, and i=9 09:45, so each
            // day is already in newest-first order.
            std::snprintf(time, sizeof time, "%s %02d:%02d", days[day], 18 - i, 5 * i);
            char id[48];
            // The id is the date with both dashes erased, then HHmm00, then the eight-digit
            // running index, e.g. day 1 and i 2 give "20260228-161000-00000012"; the query
            // "20260228" therefore hits the ten records of that day.
            std::snprintf(id, sizeof id, "%s-%02d%02d00-%08d", std::string(days[day]).erase(4, 1).erase(6, 1).c_str(),
                          18 - i, 5 * i, day * 10 + i);
            Recording recording = make(id, statuses[(day * 10 + i) % 5], time);
            // Titles carry the running index, e.g. "会議 12" for day 1 and i 2.
            recording.customTitle = "会議 " + std::to_string(day * 10 + i);
            list.push_back(recording);
        }
    }
    return list;
}

// Now is 1 March 10:00 Tokyo, so 1 March heads as today and 28 February as yesterday.
LibraryCalendar calendar(const char* locale) { return {tokyoTime("2026-03-01 10:00"), tokyo, locale}; }

// Turns indices back into session ids so that failures print readable names.
std::vector<std::string> ids(const std::vector<Recording>& list, const std::vector<std::size_t>& indices) {
    std::vector<std::string> out;
    for (const std::size_t i : indices) out.push_back(list[i].sessionID);
    return out;
}

TEST(LibraryList, DaysAreHeadedTodayYesterdayOrTheLocalesDateNewestFirst) {
    const auto list = thirtyRecordings();
    // An empty query with the all filter keeps all 30 indices.
    const auto all = filteredRecordings(list, "", RecordingLibraryFilter::all);
    ASSERT_EQ(all.size(), 30U);
    const auto ja = groupedRecordings(list, all, calendar("ja_JP"));
    ASSERT_EQ(ja.size(), 3U);
    EXPECT_EQ(ja[0].title, "今日");
    EXPECT_EQ(ja[1].title, "昨日");
    EXPECT_EQ(ja[2].title, "2026年2月27日");
    EXPECT_EQ(groupedRecordings(list, all, calendar("en_US"))[2].title, "Feb 27, 2026");
    // Group ids are day starts in seconds, so two adjacent days differ by 86400.
    EXPECT_EQ(ja[0].id - ja[1].id, 86400);
    // The id counts seconds from a point 978307200 seconds after the Unix epoch, so it is the
    // Tokyo midnight minus that offset.
    EXPECT_EQ(ja[0].id, tokyoTime("2026-03-01 00:00").secondsSince1970 - 978307200);
    for (const auto& day : ja) {
        ASSERT_EQ(day.recordings.size(), 10U);
        // Inside a group each record is strictly older than the one before it.
        for (std::size_t i = 1; i < day.recordings.size(); ++i) {
            EXPECT_GT(list[day.recordings[i - 1]].createdAt, list[day.recordings[i]].createdAt);
        }
    }
    // A day later the same list reads 昨日 and a date.
    LibraryCalendar tomorrow = calendar("ja_JP");
    // Only now moves; the recordings stay the same, yet the titles shift by one day.
    tomorrow.now = tomorrow.now.addingSeconds(86400);
    EXPECT_EQ(groupedRecordings(list, all, tomorrow)[0].title, "昨日");
    EXPECT_EQ(groupedRecordings(list, all, tomorrow)[1].title, "2026年2月28日");
}

TEST(LibraryList, DayEdgesAndEqualTimesKeepTheirPlaces) {
    // The model's order puts the older one first: the sort, not the input, orders days.
    std::vector<Recording> list{make("late", RecordingStatus::ready, "2026-02-28 23:59"),
                                make("first", RecordingStatus::ready, "2026-03-01 00:01"),
                                make("tie-a", RecordingStatus::ready, "2026-03-01 09:00"),
                                make("tie-b", RecordingStatus::ready, "2026-03-01 09:00")};
    // The indices are passed in input order; the result must still come out newest day first.
    const auto groups = groupedRecordings(list, {0, 1, 2, 3}, calendar("ja_JP"));
    ASSERT_EQ(groups.size(), 2U);
    // tie-a and tie-b have the same time and keep their input order, ahead of the older "first".
    EXPECT_EQ(ids(list, groups[0].recordings), (std::vector<std::string>{"tie-a", "tie-b", "first"}));
    EXPECT_EQ(ids(list, groups[1].recordings), (std::vector<std::string>{"late"}));
    // An empty index list gives no groups at all.
    EXPECT_TRUE(groupedRecordings(list, {}, calendar("ja_JP")).empty());
}

TEST(LibraryList, ADaylightSavingDayIsShorter) {
    // The calendar zone is read from the process's current zone, which is set here.
    test::ScopedTimeZone zone("Europe/Berlin");
    const host::TimeZone berlin = host::TimeZone::current();
    std::vector<Recording> list(2);
    list[0].sessionID = "a";
    list[0].createdAt = *host::parseDate("2026-03-30 12:00", "yyyy-MM-dd HH:mm", "en_US_POSIX", berlin);
    list[1].sessionID = "b";
    list[1].createdAt = *host::parseDate("2026-03-29 12:00", "yyyy-MM-dd HH:mm", "en_US_POSIX", berlin);
    const auto groups = groupedRecordings(list, {0, 1}, {list[0].createdAt, berlin, "ja_JP"});
    ASSERT_EQ(groups.size(), 2U);
    // The groups start at the local midnights of 29 and 30 March, and 29 March loses an hour to
    // the clock change, so they differ by 86400 − 3600 = 82800 seconds.
    EXPECT_EQ(groups[0].id - groups[1].id, 82800);
}

TEST(LibraryList, SearchAndFilterTable) {
    const auto list = thirtyRecordings();
    std::size_t readyCount = 0;
    // This is counted from the data, 12 with the status cycle above.
    for (const auto& r : list) readyCount += r.status == RecordingStatus::ready ? 1 : 0;
    struct Case {
        const char* query;
        RecordingLibraryFilter filter;
        std::size_t expected;
        const char* why;
    };
    // "マイク" with the transcribed filter expects 12: the 6 transcribed plus the 6 summarized,
    // because that filter also lets summarized records through. The white-space case includes an
    // ideographic space.
    const Case cases[] = {
        {"", RecordingLibraryFilter::all, 30, "empty query"},
        {" \n\t　", RecordingLibraryFilter::all, 30, "white space only is empty"},
        {"保存済み", RecordingLibraryFilter::all, readyCount, "status label finds every ready one"},
        {"保存済み", RecordingLibraryFilter::summarized, 0, "the filter still applies"},
        {"20260228", RecordingLibraryFilter::all, 10, "eight date digits of a session id"},
        {"会議 12 2026", RecordingLibraryFilter::all, 1, "a query spanning title and session id"},
        {"マイク", RecordingLibraryFilter::transcribed, 12, "descriptor, transcribed passes summarized"},
        {"zzz", RecordingLibraryFilter::all, 0, "nothing matches"},
        {"", RecordingLibraryFilter::summarized, 6, "summarized only"},
        {"", RecordingLibraryFilter::needsAttention, 6, "failed ones"},
    };
    // One index serves every case in turn, so its cached entries must keep agreeing with the plain
    // function as the query and filter change.
    LibraryListIndex index;
    for (const Case& c : cases) {
        const auto plain = filteredRecordings(list, c.query, c.filter, "ja_JP");
        EXPECT_EQ(plain.size(), c.expected) << c.why;
        EXPECT_EQ(index.filtered(list, c.query, c.filter, "ja_JP"), plain) << c.why;
    }
    // Each hit for the label is a ready record, so the label matches status text and not some
    // other field.
    for (const std::size_t i : filteredRecordings(list, "保存済み", RecordingLibraryFilter::all)) {
        EXPECT_EQ(list[i].status, RecordingStatus::ready);
    }
}

TEST(LibraryList, CaseIsIgnoredAndCaptureProblemsNeedAttention) {
    std::vector<Recording> list{make("s1", RecordingStatus::ready, "2026-03-01 09:00"),
                                make("s2", RecordingStatus::ready, "2026-03-01 09:00"),
                                make("s3", RecordingStatus::transcribed, "2026-03-01 09:00")};
    list[0].customTitle = "weekly sync";
    // A capture warning alone puts a ready record under needs attention.
    list[1].captureDiagnostics.warnings = {"dropped"};
    // Setting the failure message, even to an empty string, counts as a capture problem.
    list[2].captureDiagnostics.failureMessage = "";
    // "WEEKLY" finds "weekly sync", so matching ignores case.
    EXPECT_EQ(filteredRecordings(list, "WEEKLY", RecordingLibraryFilter::all), (std::vector<std::size_t>{0}));
    EXPECT_EQ(filteredRecordings(list, "", RecordingLibraryFilter::needsAttention),
              (std::vector<std::size_t>{1, 2}));
}

TEST(LibraryList, TheIndexRebuildsOnlyChangedRecordsAndMatchesThePlainFunctions) {
    auto list = thirtyRecordings();
    LibraryListIndex index;
    // Four different queries over an unchanged list still build only one entry per record.
    for (const char* query : {"会", "会議", "会議 1", "会議 12"}) {
        index.filtered(list, query, RecordingLibraryFilter::all, "ja_JP");
    }
    EXPECT_EQ(index.entriesBuilt(), 30U);

    list[4].customTitle = "予算レビュー";
    list[5].status = RecordingStatus::summarized;
    // The new title can be searched at once, so the changed record's entry was rebuilt.
    EXPECT_EQ(index.filtered(list, "予算", RecordingLibraryFilter::all, "ja_JP"), (std::vector<std::size_t>{4}));
    EXPECT_EQ(index.filtered(list, "要約済み", RecordingLibraryFilter::all, "ja_JP"),
              filteredRecordings(list, "要約済み", RecordingLibraryFilter::all, "ja_JP"));
    // Two changed records rebuild two entries, 30 + 2 = 32; the other 28 are reused.
    EXPECT_EQ(index.entriesBuilt(), 32U);

    const auto all = index.filtered(list, "", RecordingLibraryFilter::all, "ja_JP");
    EXPECT_EQ(index.grouped(list, all, calendar("ja_JP")), groupedRecordings(list, all, calendar("ja_JP")));
    // A new createdAt moves the record to its new day.
    list[0].createdAt = tokyoTime("2026-02-27 07:00");
    // Grouping must notice the changed createdAt and not reuse the record's old day.
    EXPECT_EQ(index.grouped(list, all, calendar("ja_JP")), groupedRecordings(list, all, calendar("ja_JP")));
}

TEST(LibraryList, TheIndexGroupsEveryOrderAsThePlainFunctionAgainAndAgain) {
    // The index keeps each day it meets with the record that led into it and starts
    // from that day next time: any order, grouped twice, must still match.
    const auto newestFirst = thirtyRecordings();
    auto oldestFirst = newestFirst;
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    std::vector<Recording> interleaved;
    for (std::size_t i = 0; i < 10; ++i) {
        // Takes i-th record from each day in turn, so the day changes at every step.
        for (std::size_t day = 0; day < 3; ++day) interleaved.push_back(newestFirst[day * 10 + i]);
    }
    auto moved = newestFirst;
    // Index 10 is the 18:00 record of 28 February.
    moved[10].createdAt = tokyoTime("2026-03-01 23:30");  // the day's first record, now in the day before
    // Index 25 is the 13:25 record of 27 February.
    moved[25].createdAt = tokyoTime("2026-03-01 00:00");  // to the first second of the next day
    const std::vector<std::pair<const char*, std::vector<Recording>>> orders{
        {"newest first", newestFirst}, {"oldest first", oldestFirst}, {"days interleaved", interleaved},
        {"records moved across days", moved}, {"newest first again", newestFirst}};
    LibraryListIndex index;
    for (const auto& [why, list] : orders) {
        const auto all = filteredRecordings(list, "", RecordingLibraryFilter::all);
        // The second pass runs on the days the index kept from the first pass, so it checks that
        // they are reused correctly.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(index.grouped(list, all, calendar("ja_JP")), groupedRecordings(list, all, calendar("ja_JP")))
                << why << ", pass " << pass;
        }
    }
}

TEST(LibraryList, MetricsPillsAndEmptyTexts) {
    std::vector<Recording> list{make("a", RecordingStatus::failed, "2026-03-01 09:00"),
                                make("b", RecordingStatus::failed, "2026-03-01 09:00"),
                                make("c", RecordingStatus::summarized, "2026-03-01 09:00"),
                                make("d", RecordingStatus::transcribing, "2026-03-01 09:00")};
    // The four records are two failed, one summarized and one transcribing.
    const LibraryMetrics metrics = LibraryMetrics::of(list);
    EXPECT_EQ(metrics, (LibraryMetrics{4, 1, 1, 2}));
    // The second argument adds to the needs-attention pill: the two failed plus 1 show "3", and
    // the pill is flagged.
    const auto pills = metricPills(metrics, 1);
    EXPECT_EQ(pills[0], (MetricPillState{"合計", "4", false}));
    EXPECT_EQ(pills[1], (MetricPillState{"文字起こし", "1", false}));
    EXPECT_EQ(pills[2], (MetricPillState{"要確認", "3", true}));
    // With an empty library and 0 the pill shows "0" and is not flagged.
    EXPECT_EQ(metricPills(LibraryMetrics::of({}), 0)[2], (MetricPillState{"要確認", "0", false}));

    // The flag chooses between the texts for an empty library and for a search or filter that
    // matched nothing.
    EXPECT_EQ(emptyLibraryTexts(false).title, "録音はまだありません");
    EXPECT_EQ(emptyLibraryTexts(false).symbol, "waveform");
    EXPECT_EQ(emptyLibraryTexts(true).title, "一致する録音がありません");
    EXPECT_EQ(emptyLibraryTexts(true).message, "検索語や表示条件を変えてください。");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
