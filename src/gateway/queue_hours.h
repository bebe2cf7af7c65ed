// When the outbound queue sends notices: the day step runs from 08:00 to 21:59 local time; at
// night it only polls the gateway for inbound messages. Shared by the queue and the
// configuration check.
//
// Public interface. A pure function, safe from any thread.
#pragma once

// True when the queue's day step runs at local hour `hour` (0 to 23).
inline bool QueueSendsAtHour(int hour) {
  return hour >= 8 && hour <= 21;
}
