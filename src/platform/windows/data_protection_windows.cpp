// The data protection port over CryptProtectData and CryptUnprotectData.
#include <climits>

#include "base/win/error.h"
#include "base/win/wide.h"
#include "platform/data_protection.h"
#include "platform/windows/ports_windows.h"
// windows.h first: dpapi.h needs its types.
#include <dpapi.h>

namespace platform {

namespace {

void releaseLocal(std::uint8_t* data) noexcept {
  LocalFree(data);
}

// The API takes non-const pointers for input it only reads.
DATA_BLOB inputBlob(base::ByteView bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = const_cast<BYTE*>(bytes.data());
  return blob;
}

class WindowsDataProtection final : public DataProtection {
 public:
  base::Result<DataBlob> protect(base::ByteView plaintext, std::string_view description,
                                 base::ByteView entropy, std::uint32_t flags) override {
    if (plaintext.size() > ULONG_MAX || entropy.size() > ULONG_MAX)
      return base::fail(base::win::systemError("CryptProtectData", ERROR_INVALID_PARAMETER));
    DATA_BLOB in = inputBlob(plaintext);
    DATA_BLOB extra = inputBlob(entropy);
    DATA_BLOB out{};
    const std::wstring text = base::win::widen(description);
    if (!CryptProtectData(&in, text.c_str(), &extra, nullptr, nullptr, flags, &out))
      return base::fail(base::win::lastError("CryptProtectData"));
    return DataBlob(out.pbData, out.cbData, releaseLocal);
  }

  base::Result<DataBlob> unprotect(base::ByteView blob, base::ByteView entropy,
                                   std::uint32_t flags) override {
    if (blob.size() > ULONG_MAX || entropy.size() > ULONG_MAX)
      return base::fail(base::win::systemError("CryptUnprotectData", ERROR_INVALID_PARAMETER));
    DATA_BLOB in = inputBlob(blob);
    DATA_BLOB extra = inputBlob(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, flags, &out))
      return base::fail(base::win::lastError("CryptUnprotectData"));
    return DataBlob(out.pbData, out.cbData, releaseLocal);
  }
};

}  // namespace

DataProtection& windowsDataProtection() {
  static WindowsDataProtection protection;
  return protection;
}

}  // namespace platform
