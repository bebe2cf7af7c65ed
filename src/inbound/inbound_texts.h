// The GBK texts of the inbound services: the reply status names that the notice texts do not
// share, the formats of the query, sign-off and phone-order replies, and the exception remark.
//
// Internal header of src/inbound. Texts that the notice subsystem already holds (placeholders,
// status names, "%d月%d日", "%d点%d分") are taken from notice/gbk_texts.h instead. Source files
// are UTF-8, so each text is written once as escaped GBK bytes with its UTF-8 form above it.
// None of the two-byte characters here has "%" as its trail byte, so the formats are safe
// printf formats.
#pragma once

namespace gbk {

// 收取快件
inline constexpr char kReplyStatus0[] = "\xca\xd5\xc8\xa1\xbf\xec\xbc\xfe";
// 送达！
inline constexpr char kReplyStatus3[] = "\xcb\xcd\xb4\xef\xa3\xa1";
// 扣关延误
inline constexpr char kReplyStatus5[] = "\xbf\xdb\xb9\xd8\xd1\xd3\xce\xf3";
// 异常
inline constexpr char kException[] = "\xd2\xec\xb3\xa3";
// %s\n已于%d月%d日%d:%d送达。
inline constexpr char kFmtQueryDelivered[] =
    "%s\n\xd2\xd1\xd3\xda%d\xd4\xc2%d\xc8\xd5%d:%d\xcb\xcd\xb4\xef\xa1\xa3";
// %s\n当前状态:%s
inline constexpr char kFmtQueryStatus[] = "%s\n\xb5\xb1\xc7\xb0\xd7\xb4\xcc\xac:%s";
// \n航班:
inline constexpr char kQueryFlight[] = "\n\xba\xbd\xb0\xe0:";
// ,已装货
inline constexpr char kQueryLoaded[] = ",\xd2\xd1\xd7\xb0\xbb\xf5";
// ,已发运
inline constexpr char kQueryShipped[] = ",\xd2\xd1\xb7\xa2\xd4\xcb";
// %s\n已于%d月%d日%d:%d开始调度。
inline constexpr char kFmtQueryDispatching[] =
    "%s\n\xd2\xd1\xd3\xda%d\xd4\xc2%d\xc8\xd5%d:%d\xbf\xaa\xca\xbc\xb5\xf7\xb6\xc8\xa1\xa3";
// %s\n于%d月%d日%d:%d受理业务。
inline constexpr char kFmtQueryAccepted[] =
    "%s\n\xd3\xda%d\xd4\xc2%d\xc8\xd5%d:%d\xca\xdc\xc0\xed\xd2\xb5\xce\xf1\xa1\xa3";
// %s\n已于%d月%d日%d:%d称重扫描。
inline constexpr char kFmtQueryWeighed[] =
    "%s\n\xd2\xd1\xd3\xda%d\xd4\xc2%d\xc8\xd5%d:%d\xb3\xc6\xd6\xd8\xc9\xa8\xc3\xe8\xa1\xa3";
// 您发往%s快件%s\n已于%d月%d日%d:%d签收:%s
inline constexpr char kFmtSignOffSigned[] =
    "\xc4\xfa\xb7\xa2\xcd\xf9%s\xbf\xec\xbc\xfe%s\n\xd2\xd1\xd3\xda%d\xd4\xc2%d\xc8\xd5%d:%"
    "d\xc7\xa9\xca\xd5:%s";
// 您发往%s快件%s\n于%d月%d日%d:%d派件时异常:%s
inline constexpr char kFmtSignOffException[] =
    "\xc4\xfa\xb7\xa2\xcd\xf9%s\xbf\xec\xbc\xfe%s\n\xd3\xda%d\xd4\xc2%d\xc8\xd5%d:%"
    "d\xc5\xc9\xbc\xfe\xca\xb1\xd2\xec\xb3\xa3:%s";
// 异常短信
inline constexpr char kExceptionSmsRemark[] = "\xd2\xec\xb3\xa3\xb6\xcc\xd0\xc5";
// {受理时间}
inline constexpr char kPhAcceptedAt[] = "{\xca\xdc\xc0\xed\xca\xb1\xbc\xe4}";
// 您发往%s%s的快件%s已签收:%s
inline constexpr char kFmtPhoneShortForm[] =
    "\xc4\xfa\xb7\xa2\xcd\xf9%s%s\xb5\xc4\xbf\xec\xbc\xfe%s\xd2\xd1\xc7\xa9\xca\xd5:%s";

}  // namespace gbk
