// The GBK texts of the HTTP SMS interface: the keys of the settings text and the placeholders
// of the form templates.
//
// Internal header of src/httpsms. Source files are UTF-8 and the settings text is GBK, so each
// text is written once as escaped GBK bytes, with its UTF-8 form in the comment above it.
#pragma once

namespace gbk {

// 服务器端口=  (server port)
inline constexpr char kKeyPort[] = "\xb7\xfe\xce\xf1\xc6\xf7\xb6\xcb\xbf\xda=";
// 字符集编码=UTF-8  (character set encoding; found anywhere, any case)
inline constexpr char kUtf8Phrase[] = "\xd7\xd6\xb7\xfb\xbc\xaf\xb1\xe0\xc2\xeb=UTF-8";
// 服务器网址=  (server address)
inline constexpr char kKeyServer[] = "\xb7\xfe\xce\xf1\xc6\xf7\xcd\xf8\xd6\xb7=";
// 短信发送接口=  (SMS sending interface: the path)
inline constexpr char kKeySendPath[] = "\xb6\xcc\xd0\xc5\xb7\xa2\xcb\xcd\xbd\xd3\xbf\xda=";
// 帐号=  (account)
inline constexpr char kKeyAccount[] = "\xd5\xca\xba\xc5=";
// 密码=  (password)
inline constexpr char kKeyPassword[] = "\xc3\xdc\xc2\xeb=";
// 是SSL=  (is SSL)
inline constexpr char kKeySsl[] = "\xca\xc7SSL=";
// 短信固定签名=  (fixed SMS signature)
inline constexpr char kKeyFixedSign[] = "\xb6\xcc\xd0\xc5\xb9\xcc\xb6\xa8\xc7\xa9\xc3\xfb=";
// 短信发送成功标记=  (marker of a successful send)
inline constexpr char kKeySuccessMark[] =
    "\xb6\xcc\xd0\xc5\xb7\xa2\xcb\xcd\xb3\xc9\xb9\xa6\xb1\xea\xbc\xc7=";
// 短信发送参数=  (SMS sending parameters: the form body template)
inline constexpr char kKeySendParams[] = "\xb6\xcc\xd0\xc5\xb7\xa2\xcb\xcd\xb2\xce\xca\xfd=";
// 数字签名原文=  (digital signature source text)
inline constexpr char kKeySignSource[] = "\xca\xfd\xd7\xd6\xc7\xa9\xc3\xfb\xd4\xad\xce\xc4=";
// 使用微信通道=  (use the WeChat channel)
inline constexpr char kKeyWeChat[] = "\xca\xb9\xd3\xc3\xce\xa2\xd0\xc5\xcd\xa8\xb5\xc0=";
// {短信号码}  (SMS number)
inline constexpr char kPhNumbers[] = "{\xb6\xcc\xd0\xc5\xba\xc5\xc2\xeb}";
// {短信内容}  (SMS content)
inline constexpr char kPhContent[] = "{\xb6\xcc\xd0\xc5\xc4\xda\xc8\xdd}";
// {数字签名}  (digital signature)
inline constexpr char kPhSignature[] = "{\xca\xfd\xd7\xd6\xc7\xa9\xc3\xfb}";

}  // namespace gbk
