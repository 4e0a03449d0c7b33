// The error values of the data directory's stores and of the system proxy.
#pragma once

#include "base/error.h"

namespace state::errors {

// The fixed error of the protected stores and the legacy vault.
inline const base::Error passwordVault = base::Error::make("could not open password vault");
// startup.bin is empty, too large, not the record, or breaks one of its rules.
inline const base::Error invalidStartupSettings = base::Error::make("invalid startup settings");

// The system proxy could not be changed.
inline const base::Error proxyChangeFailed = base::Error::make("无法修改 Windows 系统代理");
// An automatic configuration script is set, so the local proxy is not enabled.
inline const base::Error proxyScriptInUse =
    base::Error::make("Windows 正在使用代理配置脚本，暂无法启用本地系统代理");
// The previous setting could not be restored, or the restore journal is not valid.
inline const base::Error proxyRestoreFailed = base::Error::make("无法恢复 Windows 系统代理");

}  // namespace state::errors
