#include "service/base_task.h"
// base_task is an interface with inline members; this unit keeps its vtable
// anchored in the service library.
