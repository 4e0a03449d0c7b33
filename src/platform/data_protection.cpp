#include "platform/data_protection.h"

#include <utility>

namespace platform {

DataBlob::DataBlob(DataBlob&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      release_(std::exchange(other.release_, nullptr)) {}

DataBlob& DataBlob::operator=(DataBlob&& other) noexcept {
  if (this != &other) {
    freeBlob(*this);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

DataBlob::~DataBlob() {
  freeBlob(*this);
}

void freeBlob(DataBlob& blob) noexcept {
  if (blob.data_) {
    base::secureZero(blob.data_, blob.size_);
    if (blob.release_) blob.release_(blob.data_);
  }
  blob.data_ = nullptr;
  blob.size_ = 0;
  blob.release_ = nullptr;
}

}  // namespace platform
