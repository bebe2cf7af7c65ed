// The five notice jobs. Each run scans the shipment (or transfer) records for those that need
// its notice and have not had it, and queues one sms_notice row (state 0) per record, addressed
// to the record's SMS number or, on the WeChat channel, to the customer account's WeChat id.
//
// Public interface. Called by the main loop on its thread only (never two at once); each call
// blocks until its run is done and keeps nothing afterwards. `bWeChat` is the WeChat channel
// switch of the HTTP SMS interface (mt_bWeChat) as currently loaded. A run that cannot take two
// pool slots does nothing and waits for its next period.
#pragma once

// Sign-for notices (ntype 11) for signed-for shipments; first puts held notices (state 100)
// back to 0. Every 179th tick.
void ScanSignNotices(bool bWeChat);
// Exception notices (ntype 12) for shipments in an exception state, with their latest tracking
// entry as room permits. Every 79th tick, third.
void ScanExceptionNotices(bool bWeChat);
// Dispatch notices (ntype 10) for shipments sent off and not yet delivered. Every 79th tick,
// second.
void ScanDispatchNotices(bool bWeChat);
// Pickup notices (ntype 9) for newly entered shipments, only with a stored template; first puts
// held notices back to 0, even without a template. Every 79th tick, first.
void ScanPickupNotices(bool bWeChat);
// Transfer notices (ntype 18) for transfer records not yet tied to a shipment; WeChat channel
// only: with the channel off it returns at once without taking a slot. Every 17th tick.
void ScanTransferNotices(bool bWeChat);

// The five job tables (notice_scanner.h), in the order sign-for, exception, dispatch, pickup,
// transfer; `*count` receives their number. For the configuration check, which reads and
// renders their templates without running them.
struct NoticeJob;
const NoticeJob* const* NoticeJobTables(int* count);
