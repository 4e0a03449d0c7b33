#include "net/http.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace net {

namespace {

void wipeFields(std::vector<std::pair<std::string, std::string>>& fields) noexcept {
  for (auto& [name, value] : fields) {
    base::wipeAndClear(name);
    base::wipeAndClear(value);
  }
  fields.clear();
}

}  // namespace

Headers::~Headers() {
  wipeFields(fields_);
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    wipeFields(fields_);
    fields_ = other.fields_;
  }
  return *this;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    wipeFields(fields_);
    fields_ = std::move(other.fields_);
  }
  return *this;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](auto& f) {
    if (!base::equalFoldAscii(f.first, name)) return false;
    base::wipeAndClear(f.second);
    return true;
  });
  add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (base::equalFoldAscii(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::uint64_t> contentLength(const Headers& headers) {
  auto field = headers.get("Content-Length");
  if (!field || field->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), n);
  if (ec != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return n;
}

Request::~Request() {
  base::wipeAndClear(url);
}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    base::wipeAndClear(url);
    method = std::move(other.method);
    url = std::move(other.url);
    headers = std::move(other.headers);
    body = std::move(other.body);
  }
  return *this;
}

Result<std::size_t> Body::readBuffered(std::uint8_t* out, std::size_t n) {
  std::size_t k = std::min(n, pending_.size() - pendingOffset_);
  std::memcpy(out, pending_.data() + pendingOffset_, k);
  pendingOffset_ += k;
  if (pendingOffset_ == pending_.size()) {
    pending_.wipe();
    pendingOffset_ = 0;
  }
  return k;
}

Result<base::SecretBuffer> Body::readAll(std::size_t limit) {
  base::SecretBuffer all;
  std::uint8_t chunk[16384];
  while (true) {
    auto got = read(chunk, sizeof chunk);
    if (!got) {
      base::secureZero(chunk, sizeof chunk);
      return base::fail(got.error());
    }
    if (*got == 0) break;
    if (all.size() + *got > limit) {
      base::secureZero(chunk, sizeof chunk);
      close();
      return base::fail(errors::bodyTooLarge);
    }
    all.append(base::ByteView(chunk, *got));
  }
  base::secureZero(chunk, sizeof chunk);
  return all;
}

Result<std::optional<std::string>> Body::readLine(std::size_t maxLength) {
  std::string line;
  std::uint8_t chunk[4096];
  while (true) {
    if (pendingOffset_ < pending_.size()) {
      std::string_view rest = pending_.view().substr(pendingOffset_);
      auto nl = rest.find('\n');
      std::size_t take = nl == std::string_view::npos ? rest.size() : nl;
      if (line.size() + take > maxLength + 1) {
        close();
        return base::fail(errors::bodyTooLarge);
      }
      line.append(rest.substr(0, take));
      pendingOffset_ += take;
      if (nl != std::string_view::npos) {
        ++pendingOffset_;
        if (pendingOffset_ == pending_.size()) {
          pending_.wipe();
          pendingOffset_ = 0;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > maxLength) {
          close();
          return base::fail(errors::bodyTooLarge);
        }
        return std::optional<std::string>(std::move(line));
      }
      pending_.wipe();
      pendingOffset_ = 0;
    }
    auto got = read(chunk, sizeof chunk);
    if (!got) return base::fail(got.error());
    if (*got == 0) {
      if (line.empty()) return std::optional<std::string>();
      if (line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    pending_ = base::SecretBuffer::copyOf(base::ByteView(chunk, *got));
    pendingOffset_ = 0;
  }
}

}  // namespace net
