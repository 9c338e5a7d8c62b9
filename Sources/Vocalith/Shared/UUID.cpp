/*
 * Returns a new random UUID as 36 uppercase characters. The buffer holds 36 plus the terminator.
 */
#include "Vocalith/Shared/UUID.hpp"

#include <uuid/uuid.h>

namespace vocalith {

std::string makeUUIDString() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

}  // namespace vocalith
