// The GBK texts of the notice subsystem: placeholders, built-in templates, formats, the pieces
// of the short forms and the shipment status names.
//
// Public interface of src/notice for its texts (the inbound services use them too). Every text of this
// system is GBK (code page 936); source files are UTF-8, so each text is written here once as
// escaped GBK bytes, with its UTF-8 form in the comment above it. None of the two-byte
// characters used here has "%" as its trail byte, so the formats are safe printf formats.
#pragma once

namespace gbk {

// {运单号}
inline constexpr char kPhWaybill[] = "{\xd4\xcb\xb5\xa5\xba\xc5}";
// {转单号}
inline constexpr char kPhServiceNo[] = "{\xd7\xaa\xb5\xa5\xba\xc5}";
// {目的地}
inline constexpr char kPhDestination[] = "{\xc4\xbf\xb5\xc4\xb5\xd8}";
// {收件人}
inline constexpr char kPhReceiver[] = "{\xca\xd5\xbc\xfe\xc8\xcb}";
// {收件日期}
inline constexpr char kPhTakenDate[] = "{\xca\xd5\xbc\xfe\xc8\xd5\xc6\xda}";
// {签收日期}
inline constexpr char kPhSignDate[] = "{\xc7\xa9\xca\xd5\xc8\xd5\xc6\xda}";
// {签收时间}
inline constexpr char kPhSignTime[] = "{\xc7\xa9\xca\xd5\xca\xb1\xbc\xe4}";
// {签收人}
inline constexpr char kPhSigner[] = "{\xc7\xa9\xca\xd5\xc8\xcb}";
// {状态}
inline constexpr char kPhStatus[] = "{\xd7\xb4\xcc\xac}";
// {客户名称}
inline constexpr char kPhCustomerName[] = "{\xbf\xcd\xbb\xa7\xc3\xfb\xb3\xc6}";
// {客户帐号}
inline constexpr char kPhCustomerAccount[] = "{\xbf\xcd\xbb\xa7\xd5\xca\xba\xc5}";
// {发件人}
inline constexpr char kPhSender[] = "{\xb7\xa2\xbc\xfe\xc8\xcb}";
// {发件人电话}
inline constexpr char kPhSenderPhone[] = "{\xb7\xa2\xbc\xfe\xc8\xcb\xb5\xe7\xbb\xb0}";
// {公司网址}
inline constexpr char kPhCompanyUrl[] = "{\xb9\xab\xcb\xbe\xcd\xf8\xd6\xb7}";
// {物品名称}
inline constexpr char kPhGoods[] = "{\xce\xef\xc6\xb7\xc3\xfb\xb3\xc6}";
// {发件日期}
inline constexpr char kPhSendDate[] = "{\xb7\xa2\xbc\xfe\xc8\xd5\xc6\xda}";
// {件数}
inline constexpr char kPhPieces[] = "{\xbc\xfe\xca\xfd}";
// {物品数量}
inline constexpr char kPhQuantity[] = "{\xce\xef\xc6\xb7\xca\xfd\xc1\xbf}";
// {派件人}
inline constexpr char kPhCourier[] = "{\xc5\xc9\xbc\xfe\xc8\xcb}";
// {派件人电话}
inline constexpr char kPhCourierPhone[] = "{\xc5\xc9\xbc\xfe\xc8\xcb\xb5\xe7\xbb\xb0}";
// {托运备注}
inline constexpr char kPhTransNote[] = "{\xcd\xd0\xd4\xcb\xb1\xb8\xd7\xa2}";
// {预计天数}
inline constexpr char kPhExpectedDays[] = "{\xd4\xa4\xbc\xc6\xcc\xec\xca\xfd}";
// {到付运费}
inline constexpr char kPhFreightDue[] = "{\xb5\xbd\xb8\xb6\xd4\xcb\xb7\xd1}";
// {代收货款}
inline constexpr char kPhCashOnDelivery[] = "{\xb4\xfa\xca\xd5\xbb\xf5\xbf\xee}";
// {日期}
inline constexpr char kPhDate[] = "{\xc8\xd5\xc6\xda}";
// {时间}
inline constexpr char kPhTime[] = "{\xca\xb1\xbc\xe4}";
// {运单号}\n发往:{目的地},{收件人}\n已于{签收日期} {签收时间}签收:{签收人}
inline constexpr char kDefaultSignTemplate[] =
    "{\xd4\xcb\xb5\xa5\xba\xc5}\n\xb7\xa2\xcd\xf9:{\xc4\xbf\xb5\xc4\xb5\xd8},{"
    "\xca\xd5\xbc\xfe\xc8\xcb}\n\xd2\xd1\xd3\xda{\xc7\xa9\xca\xd5\xc8\xd5\xc6\xda} "
    "{\xc7\xa9\xca\xd5\xca\xb1\xbc\xe4}\xc7\xa9\xca\xd5:{\xc7\xa9\xca\xd5\xc8\xcb}";
// {运单号}\n发往:{目的地},{收件人}\n{状态}\n
inline constexpr char kDefaultExceptionTemplate[] =
    "{\xd4\xcb\xb5\xa5\xba\xc5}\n\xb7\xa2\xcd\xf9:{\xc4\xbf\xb5\xc4\xb5\xd8},{"
    "\xca\xd5\xbc\xfe\xc8\xcb}\n{\xd7\xb4\xcc\xac}\n";
// 来自:{运单号}\n{发件人}的快件已于{发件日期}发出,{到付运费}{代收货款}\n
inline constexpr char kDefaultDispatchTemplate[] =
    "\xc0\xb4\xd7\xd4:{\xd4\xcb\xb5\xa5\xba\xc5}\n{\xb7\xa2\xbc\xfe\xc8\xcb}"
    "\xb5\xc4\xbf\xec\xbc\xfe\xd2\xd1\xd3\xda{\xb7\xa2\xbc\xfe\xc8\xd5\xc6\xda}\xb7\xa2\xb3\xf6,{"
    "\xb5\xbd\xb8\xb6\xd4\xcb\xb7\xd1}{\xb4\xfa\xca\xd5\xbb\xf5\xbf\xee}\n";
// %d月%d日
inline constexpr char kFmtMonthDay[] = "%d\xd4\xc2%d\xc8\xd5";
// %d点%d分
inline constexpr char kFmtHourMinute[] = "%d\xb5\xe3%d\xb7\xd6";
// 预计%d天到达
inline constexpr char kFmtExpectedDays[] = "\xd4\xa4\xbc\xc6%d\xcc\xec\xb5\xbd\xb4\xef";
// 运费%.2f元
inline constexpr char kFmtFreight[] = "\xd4\xcb\xb7\xd1%.2f\xd4\xaa";
// 货款%.2f元
inline constexpr char kFmtCashOnDelivery[] = "\xbb\xf5\xbf\xee%.2f\xd4\xaa";
// 您发往
inline constexpr char kShortYourShipmentTo[] = "\xc4\xfa\xb7\xa2\xcd\xf9";
// 快件
inline constexpr char kShortShipment[] = "\xbf\xec\xbc\xfe";
// 于
inline constexpr char kShortOn[] = "\xd3\xda";
// 已
inline constexpr char kShortAlready[] = "\xd2\xd1";
// 签收:
inline constexpr char kShortSignedBy[] = "\xc7\xa9\xca\xd5:";
// 未发
inline constexpr char kStatus0[] = "\xce\xb4\xb7\xa2";
// 已发
inline constexpr char kStatus1[] = "\xd2\xd1\xb7\xa2";
// 转运中
inline constexpr char kStatus2[] = "\xd7\xaa\xd4\xcb\xd6\xd0";
// 送达
inline constexpr char kStatus3[] = "\xcb\xcd\xb4\xef";
// 超时
inline constexpr char kStatus4[] = "\xb3\xac\xca\xb1";
// 海关延误
inline constexpr char kStatus5[] = "\xba\xa3\xb9\xd8\xd1\xd3\xce\xf3";
// 地址错误
inline constexpr char kStatus6[] = "\xb5\xd8\xd6\xb7\xb4\xed\xce\xf3";
// 快件丢失
inline constexpr char kStatus7[] = "\xbf\xec\xbc\xfe\xb6\xaa\xca\xa7";
// 退件
inline constexpr char kStatus8[] = "\xcd\xcb\xbc\xfe";
// 其它异常
inline constexpr char kStatus9[] = "\xc6\xe4\xcb\xfc\xd2\xec\xb3\xa3";
// 销毁
inline constexpr char kStatus10[] = "\xcf\xfa\xbb\xd9";
// 未知
inline constexpr char kStatusUnknown[] = "\xce\xb4\xd6\xaa";

}  // namespace gbk
