// JSON trees that held a secret (a subscription link) are wiped before they are dropped.
#pragma once

#include <cstddef>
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

// An empty object with room for `members` members. Growing an object copies its members
// (nlohmann's ordered map keeps const keys, so its pairs cannot be moved), and the copies it
// frees would still hold the secret; an object filled within its room never grows.
inline base::Json reservedObject(std::size_t members) {
  base::Json object = base::Json::object();
  object.get_ref<base::Json::object_t&>().reserve(members);
  return object;
}

// The compact JSON of a record that holds a secret, written without leaving partial copies
// behind; the caller wipes the text.
inline base::Result<std::string> writeRecordJson(const base::Json& value) {
  auto text = base::writeSecretJson(value);
  if (!text) return base::fail(text.error());
  return std::string(text->view());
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
