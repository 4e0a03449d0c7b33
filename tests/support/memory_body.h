// A response body held in memory, handed out in reads of the sizes given in turn (the last one
// again and again), the first read cut at `firstCut` when that is not zero: a reply as a transfer
// hands it over, for the readers of replies in tests, fuzz targets and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"

namespace testsupport {

class MemoryBody final : public net::Body {
 public:
  explicit MemoryBody(std::string_view text, std::vector<std::size_t> sizes = {16384},
                      std::size_t firstCut = 0)
      : text_(text), sizes_(std::move(sizes)), firstCut_(firstCut) {}

  base::Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    std::size_t size = sizes_.empty() ? n : sizes_[std::min(turn_, sizes_.size() - 1)];
    if (turn_ == 0 && firstCut_ > 0) size = firstCut_;
    ++turn_;
    const std::size_t k = std::min({n, text_.size() - offset_, size});
    std::memcpy(out, text_.data() + offset_, k);
    offset_ += k;
    return k;
  }
  void close() override { offset_ = text_.size(); }

 private:
  std::string_view text_;
  std::vector<std::size_t> sizes_;
  std::size_t firstCut_;
  std::size_t turn_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace testsupport
