#include "driver-ui/app.h"

#include <thread>

#include "driver-manager/manager.h"
#include "driver-ui/app_settings.h"
#include "driver-ui/embedded_config.h"
#include "driver-ui/event_log.h"
#include "driver-ui/manager/manager.h"
#include "libs/base/log.h"

namespace qor::ui {

int RunApp(const Flags& flags) {
  SetMinimize(flags.minimize);
  // flags.ppid is only recorded for now: nothing waits on the previous process.

  auto [cfg, err] = ui_manager::New(flags.fucp, DeviceType(), kAppId, flags.config, kVersion, EmbeddedConfig());
  if (err) QFATAL("[UI][Init] Impossible d'initialiser le Manager :", err);

  auto [created, merr] = manager::NewManager(cfg, DeviceType(), ComponentVersions());
  if (merr) QFATAL("[UI][Init] Impossible d'initialiser le Manager :", merr);
  std::unique_ptr<manager::Manager> m = std::move(created);

  std::unique_ptr<EventLog> eventLog;
  if (cfg->GetSectionKey("interface", "logs").MustBool(false)) eventLog = std::make_unique<EventLog>(*m);

  // Until the window exists the manager's end is the process's end: Run
  // returns once a signal has been handled and the running work is over.
  std::thread run([&m] { m->Run(); });
  run.join();
  eventLog.reset();
  m.reset();
  return 0;
}

}  // namespace qor::ui
