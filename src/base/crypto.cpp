// The parts of the crypto interface that do not depend on the backend.
#include "base/crypto.h"

#include "base/text.h"

namespace base {

std::string digestHex(const Sha256Digest& digest) { return hexEncode(std::span(digest)); }

std::string sha256Hex(ByteView data) { return digestHex(sha256(data)); }

}  // namespace base
