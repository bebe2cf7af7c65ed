// The daily count of expired notices: notices still waiting (state 0) whose date is older than
// the queue's 24-hour window, so that the queue will never send them.
//
// Public interface. Main-loop thread only (it takes a pool slot like the notice jobs).
#pragma once

#include <ctime>
#include <map>

// Counts the expired notices per notice type at the local time `now`: on success returns true
// with `counts` filled (type -> count; empty when there are none), writes one log line when
// there are any, and sets the expired-notice gauges of the status endpoint (0 for the types
// without any). False, with nothing logged or set, when no slot is free or the statement fails
// (the statement layer logs that).
bool CountExpiredNotices(std::time_t now, std::map<int, long>* counts);
