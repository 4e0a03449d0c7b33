// JSON over nlohmann-json, with the conventions of the servers and files the client shares with
// Go programs: strict decoding, member names matched regardless of letter case, and a compact
// writer that escapes HTML-sensitive characters. Nothing here throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/secret.h"

namespace base {

// Objects keep their members in the order read or inserted, so records are written with their
// keys in a fixed order.
using Json = nlohmann::ordered_json;

namespace jsonErrors {
// Not JSON, more than one value, or nesting deeper than maxJsonDepth.
inline const Error syntax = Error::make("invalid JSON");
// A value of the wrong JSON type for what the caller reads (or a number out of range).
inline const Error type = Error::make("JSON value of the wrong type");
// An object member the caller does not allow.
inline const Error unknownField = Error::make("unknown JSON field");
// NaN or an infinity, which JSON cannot express.
inline const Error unsupportedValue = Error::make("unsupported JSON value");
}  // namespace jsonErrors

inline constexpr int maxJsonDepth = 10000;

// Exactly one JSON value, then only white space. A byte order mark is refused; invalid UTF-8
// inside strings reads as U+FFFD.
Result<Json> parseJson(std::string_view text);
// The first JSON value of `text`; whatever follows it is ignored (a reply read from a stream).
Result<Json> parseJsonPrefix(std::string_view text);
// parseJson for a text that holds a secret (a file of subscription links): the same values and
// the same refusals (the error texts differ), and no block that the parse frees holds any part
// of the text. The caller wipes the tree's strings when done with it.
Result<Json> parseSecretJson(std::string_view text);

// Compact JSON: no white space, members in their order, strings with " \ and control characters
// escaped (\n \r \t \b \f, else \u00XX), < > & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and each invalid UTF-8 byte as \ufffd. Numbers are written as Go writes a
// float64 or an integer. Fails with jsonErrors::unsupportedValue for NaN or an infinity and for
// binary values.
Result<std::string> writeJson(const Json& value);
// The same text for a value that holds a secret, written into a buffer that zeroes every block
// it gives up as it grows, so that no partial copy stays behind in freed memory.
Result<SecretBuffer> writeSecretJson(const Json& value);

// The member of `object` that decoding into a record field called `name` would take: members are
// matched by exact name or under simple case folding, and of several matches the last one in the
// object wins, as a later key overwrites an earlier one. Null when none or not an object.
const Json* findMember(const Json& object, std::string_view name);

// The members of `object` for a record with the given field names: each key goes to the field of
// exactly that name, otherwise to the first field equal to it under simple case folding; later
// keys overwrite earlier ones. Entry i is null when no key went to field i. Fails with
// jsonErrors::type when `object` is not an object, and with jsonErrors::unknownField when
// `refuseUnknown` is set and some key goes to no field.
Result<std::vector<const Json*>> matchMembers(const Json& object,
                                              std::span<const std::string_view> fields,
                                              bool refuseUnknown = false);
Result<std::vector<const Json*>> matchMembers(const Json& object,
                                              std::initializer_list<std::string_view> fields,
                                              bool refuseUnknown = false);

// Whether every key of `object` matches one of `allowed`, exactly or under simple case folding.
// Fails with jsonErrors::unknownField (naming the key) or jsonErrors::type for a non-object.
Error refuseUnknownKeys(const Json& object, std::span<const std::string_view> allowed);
Error refuseUnknownKeys(const Json& object, std::initializer_list<std::string_view> allowed);

// Reading one field the way a decoder fills a typed field: an absent member or null leaves
// `out` unchanged; a value of another type, a number with a fraction or exponent for an integer,
// or one out of the target's range fails with jsonErrors::type.
Error readField(const Json& object, std::string_view name, std::string& out);
Error readField(const Json& object, std::string_view name, bool& out);
Error readField(const Json& object, std::string_view name, std::int64_t& out);
Error readField(const Json& object, std::string_view name, std::uint64_t& out);
Error readField(const Json& object, std::string_view name, std::uint32_t& out);
Error readField(const Json& object, std::string_view name, double& out);

}  // namespace base
