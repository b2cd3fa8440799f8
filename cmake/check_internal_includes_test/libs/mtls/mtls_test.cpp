#include <gtest/internal/gtest-port.h>
#include "libs/mtls/internal/keypair-file-storage/keypair_file_storage.h"
