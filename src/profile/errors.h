// The module's error values. Callers compare them by identity (`base::is`); the Chinese texts
// are shown to the user as they are.
#pragma once

#include "base/error.h"

namespace profile::errors {

using base::Error;

// The text is not a subscription link of this service, or no request could be built from it.
inline const Error invalidLink = Error::make("请输入本服务的 HTTPS 订阅链接");
// An unknown client kind, or preparation options out of bounds.
inline const Error invalidParameters = Error::make("VPN 运行参数无效");
// Transport failure, a failure while reading a reply, or an event stream that ended.
inline const Error unreachable = Error::make("订阅暂时无法读取，请检查网络后重试");
// The server answered 401, 403, 404 or 410.
inline const Error unauthorized = Error::make("订阅访问未获授权");
// Any other status of a subscription fetch. The returned error wraps this one and carries the
// text with the status code filled in ("订阅暂时无法读取（HTTP 302）").
inline const Error httpStatus = Error::make("订阅暂时无法读取（HTTP %d）");
// The subscription is the service's marker for a disabled account.
inline const Error accountDisabled = Error::make("订阅账号已停用");
// The reply is empty, too large, not one YAML map document, or incomplete.
inline const Error incompleteConfiguration = Error::make("订阅未返回完整的 Mihomo 配置");

// An event that breaks the stream's protocol.
inline const Error invalidSignal = Error::make("invalid subscription signal");
// The event stream ended (also after a last line without line feed).
inline const Error endOfStream = Error::make("EOF");
// A line of the event stream longer than the line buffer.
inline const Error lineTooLong = Error::make("bufio: buffer full");

// Unlock check.
inline const Error invalidPassword = Error::make("请输入有效的应用密码");
inline const Error wrongPassword = Error::make("应用密码有误");
inline const Error tooManyAttempts = Error::make("验证次数过多，请稍后重试");
inline const Error unlockUnavailable = Error::make("暂时无法验证应用密码，请检查网络后重试");

}  // namespace profile::errors
