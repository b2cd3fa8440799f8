// Compiled by the test qor_result_nodiscard, which passes only when the
// compiler refuses the dropped result below: a Result must not be ignored.
#include "libs/base/error.h"

qor::Result<int> Answer();

void DropsTheResult() { Answer(); }
