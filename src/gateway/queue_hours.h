// When the outbound queue sends notices: the day step runs from 08:00 to 21:59 local time (at
// night it only polls the gateway for inbound messages), and it takes only notices made within
// the sending window, the last 24 hours. Shared by the queue, the configuration check and the
// queue gauges.
//
// Public interface. A pure function, safe from any thread.
#pragma once

// The sending window: a waiting notice older than this is never sent.
inline constexpr long kQueueWindowSeconds = 86400;

// True when the queue's day step runs at local hour `hour` (0 to 23).
inline bool QueueSendsAtHour(int hour) {
  return hour >= 8 && hour <= 21;
}
