#include "libs/mtls/mtls.h"
  #  include <libs/mtls/internal/keypair-file-storage/keypair_file_storage.h>
