#include "tests/ipc/ipc_rig.h"

#include <filesystem>

#include "driver-manager/supervisor.h"
#include "libs/base/fs.h"
#include "tests/ipc/find_process.h"

namespace qor::ipc_test {

std::string UseIpc(engine_test::EngineRig& rig, ipc::ServerOptions server, processor::Options base) {
  if (!rig.Ok()) return rig.Problem();
  std::error_code ec;
  const std::string exe = fs::Join({rig.cfg->GetLibPath("qorproc"), "qorproc"});
  std::filesystem::copy_file(QOR_ENGINE_EXE, exe, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return "copy engine executable: " + ec.message();
  processor::Options opt = std::move(base);
  opt.poll_interval = std::chrono::milliseconds(20);
  opt.ipc_factory = manager::EngineProcessLink(std::move(server));
  rig.p.reset();
  rig.p = processor::NewProcessor(*rig.cfg, rig.state, rig.bus, {{"qor-driver-ui", "v1.0.5"}}, std::move(opt));
  return {};
}

int EnginePid(engine_test::EngineRig& rig) { return ProcessWithArgument("--path=" + rig.cfg->GetLibPath("qorproc")); }

}  // namespace qor::ipc_test
