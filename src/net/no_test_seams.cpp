// The product's side of the end-to-end test seam: alone in its object file, so that a test
// build's own definition replaces it at link time and the product keeps this one.
#include "net/http.h"

namespace net {

void applyTestBuildSeams(ClientOptions&) {}

}  // namespace net
