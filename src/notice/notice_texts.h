// The text builders of the five notice jobs: how each fills its template from a selected row,
// with the short forms of the sign-for and exception notices and the tracking lines of the
// exception notice.
//
// Internal header of src/notice, exposed for tests. Each builder writes into `text` (capacity
// `size`), stores the SMS segment count of the finished text in `*segments`, and returns false
// when the text does not fit (the notice is then refused, never cut). Only the dispatch
// builder touches the database: the courier lookup on ctx.slot_b, when ctx.fill_courier_phone.
#pragma once

#include <cstddef>

#include "notice/notice_scanner.h"

bool BuildSignText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                   std::size_t size, int* segments);
bool BuildExceptionText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                        std::size_t size, int* segments);
bool BuildDispatchText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                       std::size_t size, int* segments);
bool BuildPickupText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                     std::size_t size, int* segments);
bool BuildTransferText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                       std::size_t size, int* segments);

// The job tables, for tests and the benchmark.
extern const NoticeJob kSignJob;
extern const NoticeJob kExceptionJob;
extern const NoticeJob kDispatchJob;
extern const NoticeJob kPickupJob;
extern const NoticeJob kTransferJob;
