// Conditions that callers of the ports tell apart. A system error that means one of them wraps
// it, so `base::is(err, platform::errors::notExist)` holds for a missing file and for a missing
// registry value alike.
#pragma once

#include "base/error.h"

namespace platform::errors {

// A file, directory or registry value that does not exist (ERROR_FILE_NOT_FOUND, ENOENT); the
// same value as base::errors::notExist, which base::win::systemError wraps.
inline const base::Error& notExist = base::errors::notExist;
// A name that exists already, where the call needs a new one (ERROR_ALREADY_EXISTS, EEXIST).
inline const base::Error& exist = base::errors::exist;
// A registry value of a type the typed read does not take.
inline const base::Error unexpectedType = base::Error::make("unexpected key value type");
// Input ended where data was needed.
inline const base::Error unexpectedEof = base::Error::make("unexpected EOF");

}  // namespace platform::errors
