// JSON trees that held a secret (a subscription link) are wiped before they are dropped.
#pragma once

#include <string>

#include "base/json.h"
#include "base/secret.h"

namespace state {

// Zeroes every string value in the tree, at any depth. Keys are left alone: the stores' keys
// are the record's field names.
inline void wipeJsonStrings(base::Json& value) noexcept {
  if (value.is_string()) {
    base::wipeAndClear(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (base::Json& item : value) wipeJsonStrings(item);
  }
}

// Wipes a tree when it goes out of scope, on every path.
class JsonWiper {
 public:
  explicit JsonWiper(base::Json& value) noexcept : value_(value) {}
  ~JsonWiper() { wipeJsonStrings(value_); }
  JsonWiper(const JsonWiper&) = delete;
  JsonWiper& operator=(const JsonWiper&) = delete;

 private:
  base::Json& value_;
};

}  // namespace state
