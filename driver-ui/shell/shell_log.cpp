#include "driver-ui/shell/shell_log.h"

#include <atomic>

namespace qor::shell {

namespace {
std::atomic<LogWriter> g_writer{&log::Output};
}  // namespace

void SetLogWriter(LogWriter w) { g_writer.store(w ? w : &log::Output); }

void WriteLog(const log::Location& loc, std::string_view text) { g_writer.load()(loc, text); }

}  // namespace qor::shell
