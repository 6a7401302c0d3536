#pragma once

#include "zuv/store/views.h"

namespace zuv::registrar {

// The registrar's view of the store.
using Store = store::RegistrarStore;

}  // namespace zuv::registrar
