#pragma once

#include <optional>
#include <vector>

namespace host {

// The capture time of a stream's first frame, in seconds on the monotonic clock, from the
// placements the sound server's timing replies gave: the earliest that two others confirm
// within a millisecond. Audio the server has not accounted for only makes a reply late,
// so the true time lies at the lower edge; but now and then a single reply places the
// frame up to a block early (seen while a player joined the output during the
// placement), and the plain minimum kept it. A source that hands its audio over in blocks
// still has many replies close above its lower edge. With too few replies to confirm
// any, the earliest; none without replies.
std::optional<double> placeFirstFrame(std::vector<double> placements);

}  // namespace host
