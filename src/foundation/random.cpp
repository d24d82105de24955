#include "foundation/random.h"

#include <stdlib.h>

namespace orvel::platform {

bool secure_random_bytes(void* data, size_t count) noexcept {
    if (count == 0) return true;
    if (data == nullptr) return false;
    // glibc's arc4random_buf draws from getrandom() and cannot fail.
    arc4random_buf(data, count);
    return true;
}

}  // namespace orvel::platform
