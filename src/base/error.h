// Error values compared by identity, with wrapping and joining.
//
// An Error is either empty (no error) or refers to an immutable node. Two errors are equal
// only when they are the same node, so sentinel values declared once (see `errors::` below and
// in each module) are compared with `is`, which also looks through wraps and joins.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace base {

class Error {
 public:
  Error() noexcept = default;

  // True when this holds an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The error's text; empty for no error.
  const std::string& text() const noexcept;

  // Identity comparison.
  bool operator==(const Error& other) const noexcept { return node_ == other.node_; }

  // The errors this one wraps (one) or joins (several); empty for a plain error.
  const std::vector<Error>& causes() const noexcept;

  // A fresh error with its own identity.
  static Error make(std::string text);
  // A fresh error with the given full text that wraps `cause` (`is` sees through it).
  static Error wrap(const Error& cause, std::string text);
  // Several errors as one: empty ones are dropped, none left gives no error, exactly one is
  // returned as it is, otherwise the texts are joined by line feeds.
  static Error join(const std::vector<Error>& errors);

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline Error newError(std::string text) {
  return Error::make(std::move(text));
}

// "prefix: cause" wrapping cause.
Error wrapError(const std::string& prefix, const Error& cause);

inline Error joinErrors(std::initializer_list<Error> errors) {
  return Error::join(std::vector<Error>(errors));
}

// Whether err is target or wraps or joins it, at any depth.
bool is(const Error& err, const Error& target) noexcept;

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

namespace errors {
// The two ways a context ends.
inline const Error canceled = Error::make("context canceled");
inline const Error deadlineExceeded = Error::make("context deadline exceeded");
// A file, directory or registry value that does not exist (ERROR_FILE_NOT_FOUND, ENOENT);
// platform::errors names the same values for the callers of the ports.
inline const Error notExist = Error::make("file does not exist");
// A name that exists already, where the call needs a new one (ERROR_ALREADY_EXISTS, EEXIST).
inline const Error exist = Error::make("file already exists");
}  // namespace errors

}  // namespace base
