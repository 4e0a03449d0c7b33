/*
 * Builds and searches trees of immutable, shared error nodes. An empty Error has no node, and the
 * accessors answer for it with the shared empty constants. wrap and join put existing errors under
 * a new node as its causes, and is() walks down those causes comparing node identity, not text.
 */
#include "base/error.h"

namespace base {

namespace {
const std::string emptyText;
const std::vector<Error> noCauses;
}  // namespace

const std::string& Error::text() const noexcept { return node_ ? node_->text : emptyText; }

const std::vector<Error>& Error::causes() const noexcept {
  return node_ ? node_->causes : noCauses;
}

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}}));
}

Error Error::wrap(const Error& cause, std::string text) {
  std::vector<Error> causes;
  // Empty causes are not stored here or in join, so a search through causes meets only real
  // errors.
  if (cause) causes.push_back(cause);
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes)}));
}

Error Error::join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors)
    if (e) kept.push_back(e);
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const Error& e : kept) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(kept)}));
}

Error wrapError(const std::string& prefix, const Error& cause) {
  return Error::wrap(cause, cause ? prefix + ": " + cause.text() : prefix);
}

// Two empty errors match, since both have a null node.
bool is(const Error& err, const Error& target) noexcept {
  if (err == target) return true;
  if (!err) return false;
  for (const Error& c : err.causes())
    if (is(c, target)) return true;
  return false;
}

}  // namespace base
