#pragma once

#include "driver-manager/supervisor.h"
#include "driver-manager/internal/processor/processor.h"
