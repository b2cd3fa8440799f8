// The self-update and the program's loader of the window module are built
// apart (neither module may use the other): this keeps them naming the same
// file in the same places, so that an update puts the new module where the
// new program will look for it.

#include <gtest/gtest.h>

#include "driver-manager/self_update.h"
#include "driver-ui/shell/window_module.h"

namespace qor {

TEST(WindowModulePlaces, TheSelfUpdateReplacesTheModuleWhereTheProgramLooks) {
  for (const char* program : {"/opt/q/bin/qor-driver-ui", "/usr/bin/qor-driver-ui", "build/driver-ui/qor-driver-ui"}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(self_update::WindowModulePlaces(program), shell::WindowModuleCandidates(program));
  }
  EXPECT_EQ(self_update::kWindowModuleName, shell::kWindowModuleName);
}

}  // namespace qor
