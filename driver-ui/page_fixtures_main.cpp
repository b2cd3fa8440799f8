// Writes the page's test fixtures from the program's own code:
//   qor-page-fixtures FILE
// The page's tests read driver-ui/frontend/tests/fixtures/bridge-payloads.json;
// run this after changing the bridge, the shared state or the code tables,
// and commit the result (the driver-ui tests fail until then).

#include <cstdio>
#include <string>

#include "driver-ui/page_fixtures.h"
#include "libs/base/fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qor-page-fixtures FILE\n");
    return 2;
  }
  const std::string text = qor::ui::PageFixtures().dump(2) + "\n";
  if (auto err = qor::fs::WriteFileAtomic(argv[1], text, 0644)) {
    std::fprintf(stderr, "qor-page-fixtures: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
