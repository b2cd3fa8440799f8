#include "driver-manager/internal/api/api/api.h"
