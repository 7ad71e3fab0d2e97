#include "Host/AudioDevice/FirstFramePlacement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct PlacementCase {
    std::string name;
    std::vector<double> placements;
    std::optional<double> expected;
};

class FirstFramePlacementTest : public testing::TestWithParam<PlacementCase> {};

TEST_P(FirstFramePlacementTest, TakesTheEarliestConfirmedPlacement) {
    const auto& c = GetParam();
    const auto placed = host::placeFirstFrame(c.placements);
    ASSERT_EQ(placed.has_value(), c.expected.has_value());
    if (c.expected) {
        EXPECT_DOUBLE_EQ(*placed, *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FirstFramePlacementTest,
    testing::Values(
        PlacementCase{"NoReplies", {}, std::nullopt},
        PlacementCase{"TooFewToConfirmTakesTheEarliest", {10.004, 10.0005}, 10.0005},
        // A monitor's replies agree to microseconds; one composed while a player joined
        // the output stood 9.4 ms below them all.
        PlacementCase{"ALoneEarlyReplyIsPassedOver", {9.9906, 10.0, 10.00001, 10.00002, 10.00003}, 10.0},
        // A source handing over 10 ms blocks: replies spread over the block above the true
        // time, the nearest ones closest to it.
        PlacementCase{"BlockwiseRepliesGiveTheirLowerEdge",
                      {10.0049, 10.0001, 10.0081, 10.0002, 10.0097, 10.0004, 10.0033},
                      10.0001},
        // Two early replies that agree with each other and no third are still alone.
        PlacementCase{"TwoEarlyRepliesAreNotEnough", {9.99, 9.9901, 10.0, 10.0002, 10.0003}, 10.0}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

}  // namespace
