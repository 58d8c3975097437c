#include "platform/free_memory.hpp"

#include <malloc.h>

namespace tolvik::platform {

void give_back_free_memory() { malloc_trim(0); }

}  // namespace tolvik::platform
