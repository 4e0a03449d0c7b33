// The data protection port: CryptProtectData and CryptUnprotectData for the current user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace platform {

// CRYPTPROTECT_UI_FORBIDDEN: never prompt.
inline constexpr std::uint32_t protectUiForbidden = 0x1;

// An output blob of the data protection API, owned until freeBlob releases it. Its bytes are
// the system's allocation (LocalFree on Windows), handed back with the function that frees it.
class DataBlob {
 public:
  using Release = void (*)(std::uint8_t* data) noexcept;

  DataBlob() noexcept = default;
  DataBlob(std::uint8_t* data, std::size_t size, Release release) noexcept
      : data_(data), size_(size), release_(release) {}
  DataBlob(DataBlob&& other) noexcept;
  DataBlob& operator=(DataBlob&& other) noexcept;
  DataBlob(const DataBlob&) = delete;
  DataBlob& operator=(const DataBlob&) = delete;
  // A blob nobody freed is freed here, so that no path leaks it unzeroed.
  ~DataBlob();

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  friend void freeBlob(DataBlob& blob) noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  Release release_ = nullptr;
};

// Overwrites the blob's bytes with zeros and releases it with its allocator's function; the
// blob is empty afterwards and a second call does nothing.
void freeBlob(DataBlob& blob) noexcept;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // CryptProtectData(plaintext, description, entropy, no reserved, no prompt, flags). The
  // description is stored in the blob as a zero-terminated UTF-16 string.
  virtual base::Result<DataBlob> protect(base::ByteView plaintext, std::string_view description,
                                         base::ByteView entropy, std::uint32_t flags) = 0;
  // CryptUnprotectData(blob, no description out, entropy, no reserved, no prompt, flags).
  virtual base::Result<DataBlob> unprotect(base::ByteView blob, base::ByteView entropy,
                                           std::uint32_t flags) = 0;
};

}  // namespace platform
