#include "driver-manager/internal/processor-api/processor_api.h"
#include "driver-manager/internal/processor/processor.h"
