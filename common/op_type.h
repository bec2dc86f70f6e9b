#pragma once
// Values of the transient option `opType` that the flows act on.

// A job that waits for its snapshots (and restores) to be ready before it returns.
constexpr int OP_TYPE_WAIT = 2;
