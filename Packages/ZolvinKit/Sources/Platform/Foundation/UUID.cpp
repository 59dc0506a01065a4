#include "Foundation/UUID.h"

#include <uuid/uuid.h>

namespace zk {

std::string randomUUIDString() {
    uuid_t id;
    // uuid_generate_random reads the kernel's random source; it never falls
    // back to time or MAC-based ids, so two names cannot collide by design.
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string(text, 36);
}

}  // namespace zk
