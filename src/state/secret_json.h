// JSON trees that held a secret (a subscription link) are wiped before they are dropped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/secret.h"

namespace state {

// Zeroes every string value in the tree, at any depth. Keys are left alone: the stores' keys
// are the record's field names. Iterative, like the writer: a tree read from a file may be
// nested as deep as the parser allows, which a recursion would pay for in stack.
inline void wipeJsonStrings(base::Json& value) noexcept {
  if (value.is_string()) {
    base::wipeAndClear(value.get_ref<std::string&>());
    return;
  }
  if (!value.is_structured()) return;
  // One frame per open array or object: the next child to visit.
  std::vector<std::pair<base::Json*, base::Json::iterator>> open;
  open.emplace_back(&value, value.begin());
  while (!open.empty()) {
    auto& [container, next] = open.back();
    if (next == container->end()) {
      open.pop_back();
      continue;
    }
    base::Json& child = *next++;
    if (child.is_string())
      base::wipeAndClear(child.get_ref<std::string&>());
    else if (child.is_structured())
      open.emplace_back(&child, child.begin());  // `container` and `next` are not used after this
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
