#include "driver-ui/app.h"

// Lines that a naive split would join: an unbalanced [ and a continuation.
int table[] = {1,
               2};
#define JOINED(a) \
  a
#include "driver-manager/internal/api/api/api.h"
#include "driver-manager/manager.h"
