// Counts heap allocations: the executable that links counting_new.cpp has its global operator new
// (every form but the aligned ones) replaced by one that counts each call and then allocates
// with malloc. Safe from any thread.
#pragma once

namespace counting_new {

// The number of operator new calls since the process started.
long Allocations();

}  // namespace counting_new
