#pragma once
// The allocator's settings for the process.

namespace wux::platform {

// The allocator's fixed trim and map thresholds, set once for the process by the first
// runtime. Blocks of this size or more are mapped afresh for each allocation and given
// back when freed.
inline constexpr int kArenaThresholdBytes = 256 * 1024;
void bound_arena_retention();

}  // namespace wux::platform
