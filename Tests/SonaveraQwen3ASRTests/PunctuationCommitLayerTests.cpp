// The punctuation commit layer: marks, separators, end of utterance and manual commits,
// and its debounce timer on a manual executor in virtual time.

#include "Host/Concurrency/ManualExecutor.hpp"
#include "Sonavera/ASR/Shared/PunctuationCommitLayer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace std::chrono_literals;

struct Layer {
    std::shared_ptr<host::ManualExecutor> executor = std::make_shared<host::ManualExecutor>(host::Date{500});
    PunctuationCommitLayer layer;
    std::vector<CommitLayerUpdate> delivered;

    explicit Layer(bool commitOnTimeout = true, double timeout = 0.8)
        : layer(timeout, {".", "?", "。"}, commitOnTimeout, executor, executor->clock()) {
        layer.setUpdateCallback([this](const CommitLayerUpdate& update) { delivered.push_back(update); });
    }
};

TEST(PunctuationCommitLayerTest, APartialCommitsThroughItsLastMark) {
    const struct {
        const char* partial;
        const char* committed;
        const char* ghost;
        const char* mark;  // nullptr: no commit
    } cases[] = {
        {"Hello world.", "Hello world. ", "", "."},
        {"Hello. How are", "Hello. ", "How are", "."},
        {"Hi.  there", "Hi.  ", "there", "."},
        {"A. B? C", "A. B? ", "C", "?"},
        {"3.14", "3. ", "14", "."},
        {"Line.\nNext", "Line.\n", "Next", "."},
        {"e\xCC\x81.\xCC\x81x", "", "e\xCC\x81.\xCC\x81x", nullptr},  // ".́" is another character than "."
        {"終わり。次", "終わり。 ", "次", "。"},
        {"how are", "", "how are", nullptr},
        {"", "", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partial);
        Layer l;
        const auto update = l.layer.processPartialText(c.partial);
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        EXPECT_EQ(update.totalText, std::string(c.committed) + c.ghost);
        if (c.mark) {
            EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(c.mark));
        } else {
            EXPECT_EQ(update.lastCommitReason, std::nullopt);
        }
        EXPECT_EQ(update.timestamp, host::Date{500});
        ASSERT_EQ(l.delivered.size(), 1U);
        EXPECT_EQ(l.delivered[0].totalText, update.totalText);
    }
}

TEST(PunctuationCommitLayerTest, EndOfUtteranceAndManualCommitsJoinTheGhostText) {
    Layer l;
    l.layer.processPartialText("how are");
    auto update = l.layer.processEOU();
    EXPECT_EQ(update.committedText, "how are");
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
    l.layer.processPartialText("you");
    EXPECT_EQ(l.layer.processEOU().committedText, "how are you");

    // Nothing to commit still reports the reason, texts unchanged.
    update = l.layer.processEOU();
    EXPECT_EQ(update.committedText, "how are you");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

    // After a mark the committed text ends with its separator: no second space.
    l.layer.processPartialText("Fine. and");
    update = l.layer.manualCommit();
    EXPECT_EQ(update.committedText, "how are youFine. and");
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());

    // The same marked partial twice commits twice: partials are not compared.
    l.layer.processPartialText("Ok.");
    EXPECT_EQ(l.layer.processPartialText("Ok.").committedText, "how are youFine. andOk. Ok. ");

    l.layer.reset();
    ASSERT_FALSE(l.delivered.empty());
    EXPECT_EQ(l.delivered.back().totalText, "");
    EXPECT_EQ(l.delivered.back().lastCommitReason, std::nullopt);
}

TEST(PunctuationCommitLayerTest, QuietGhostTextIsCommittedByTheNewestTimerOnly) {
    Layer l;
    l.layer.processPartialText("Done. the");
    l.executor->advance(5s);  // a mark starts no timer
    EXPECT_EQ(l.delivered.size(), 1U);

    l.layer.processPartialText("so");
    l.executor->advance(500ms);
    l.layer.processPartialText("so far");  // cancels the first timer
    l.executor->advance(500ms);            // the first one's deadline passes
    EXPECT_EQ(l.delivered.size(), 3U);
    l.executor->advance(300ms);
    ASSERT_EQ(l.delivered.size(), 4U);
    EXPECT_EQ(l.delivered[3].committedText, "Done. so far");
    EXPECT_EQ(l.delivered[3].ghostText, "");
    EXPECT_EQ(l.delivered[3].lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_NEAR(l.delivered[3].timestamp.secondsSince1970, 506.3, 1e-6);

    // Every other operation cancels a pending timer.
    l.layer.processPartialText("more");
    l.layer.processEOU();
    l.layer.processPartialText("again");
    l.layer.reset();
    const std::size_t count = l.delivered.size();
    l.executor->advance(10s);
    EXPECT_EQ(l.delivered.size(), count);

    // An empty partial starts a timer that finds nothing to commit.
    l.layer.processPartialText("");
    l.executor->advance(10s);
    EXPECT_EQ(l.delivered.size(), count + 1);
}

TEST(PunctuationCommitLayerTest, TimeoutsThatCommitNothingOrAtOnce) {
    Layer quiet(false);
    quiet.layer.processPartialText("stays");
    quiet.executor->advance(1h);
    EXPECT_EQ(quiet.delivered.size(), 1U);
    EXPECT_EQ(quiet.layer.manualCommit().committedText, "stays");

    for (const double timeout : {-1.0, std::nan("")}) {
        Layer at(true, timeout);  // counts as 0: the next turn of the executor commits
        at.layer.processPartialText("now");
        at.executor->runUntilIdle();
        ASSERT_EQ(at.delivered.size(), 2U) << timeout;
        EXPECT_EQ(at.delivered[1].committedText, "now");
    }

    // A layer gone before its timer fires is left alone by it.
    auto executor = std::make_shared<host::ManualExecutor>();
    int calls = 0;
    {
        PunctuationCommitLayer layer(1.0, {"."}, true, executor, executor->clock());
        layer.setUpdateCallback([&](const CommitLayerUpdate&) { ++calls; });
        layer.processPartialText("bye");
    }
    executor->advance(2s);
    EXPECT_EQ(calls, 1);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
