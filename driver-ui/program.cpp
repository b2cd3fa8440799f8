#include "driver-ui/program.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver-manager/manager.h"
#include "driver-ui/app.h"
#include "driver-ui/app_settings.h"
#include "driver-ui/embedded_config.h"
#include "driver-ui/manager/manager.h"
#include "libs/base/log.h"

namespace qor::ui {

namespace pe = qor::processor_events;

namespace {

class ManagerAdapter final : public ManagerLink {
 public:
  explicit ManagerAdapter(std::unique_ptr<manager::Manager> m) : m_(std::move(m)) {}
  void Run() override { m_->Run(); }
  void Subscribe(events::ManagerEventSubscriber s) override { m_->Subscribe(std::move(s)); }
  void Unsubscribe(const events::ManagerEventSubscriber& s) override { m_->Unsubscribe(s); }
  void SendManagerEvent(events::ManagerEvent e) override { m_->SendManagerEvent(std::move(e)); }
  void SendProcessorEvent(const pe::Event& e) override { m_->SendProcessorEvent(e); }
  Result<pe::Event> SendProcessorEventAndWaitForResponse(const pe::Event& e,
                                                         const std::vector<pe::Code>& answers) override {
    return m_->SendProcessorEventAndWaitForResponse(e, answers);
  }
  state::ExternalState GetExternalState() const override { return m_->GetExternalState(); }

 private:
  std::unique_ptr<manager::Manager> m_;
};

// The program's start-up steps before the bridge: the built-in
// configuration, the base folder and configuration file, the manager.
Prepared PrepareProgram(const Flags& flags, const std::string& deviceType, std::function<void(int)> onSignal) {
  std::string_view embedded = EmbeddedConfig();
  if (embedded.empty()) {
    QFATAL("[UI][Init] Impossible de lire le fichier de configuration embarque :", "empty built-in file");
  }
  auto [cfg, err] = ui_manager::New(flags.fucp, deviceType, kAppId, flags.config, kVersion, embedded);
  if (err) QFATAL("[UI][Init] Impossible d'initialiser le Manager :", err);
  manager::ManagerOptions mo;
  mo.OnSignal = std::move(onSignal);
  auto [m, merr] = manager::NewManager(cfg, deviceType, ComponentVersions(), std::move(mo));
  if (merr) QFATAL("[UI][Init] Impossible d'initialiser le Manager :", merr);
  return {cfg, std::make_unique<ManagerAdapter>(std::move(m))};
}

}  // namespace

std::string ShellErrorText(const Error& err) {
  return "Error: " + err.Text() + "\nRun it with -headless to work without a window.\n";
}

int ShellFailed(const Error& err) {
  std::string text = ShellErrorText(err);
  ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;  // nothing more to do when standard error is gone
  return 0;
}

int RunApp(const Flags& flags, std::unique_ptr<shell::Shell> shell) {
  SetMinimize(flags.minimize);
  // flags.ppid is only recorded: nothing waits on the previous process.
  AppOptions o;
  o.DeviceType = DeviceType();
  o.PreviousPid = flags.ppid;
  // Without a window there is no page to wait for.
  if (flags.headless) o.pauses = HeadlessPauses();
  o.Prepare = [&flags, deviceType = o.DeviceType](std::function<void(int)> onSignal) {
    return PrepareProgram(flags, deviceType, std::move(onSignal));
  };
  DesktopApp app(std::move(o));
  if (Error err = app.Run(*shell)) return ShellFailed(err);
  if (!app.EndedBySignal()) {
    // The window was closed: the process ends now, without the manager's
    // shutdown sequence. Log lines are written unbuffered, so none is lost.
    std::_Exit(0);
  }
  // A signal closed the window while the manager runs its shutdown
  // sequence; its Run returns once the running work is over.
  app.Stop();
  // The shell's running calls end now that the engine is stopped; they use
  // the manager, which goes with the application after them.
  shell.reset();
  return 0;
}

}  // namespace qor::ui
