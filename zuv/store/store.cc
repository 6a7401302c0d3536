#include "zuv/store/store.h"

#include "zuv/store/views.h"
