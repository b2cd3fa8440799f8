#include "tests/ipc/ipc_rig.h"

#include <filesystem>

#include "driver-manager/internal/processor-ipc/processor_ipc.h"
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
  opt.ipc_factory = [server](const std::string& name, const std::string& folder, const std::string& executable,
                             bool auto_start, std::stop_token stop) {
    processor_ipc::Options o;
    o.stop = std::move(stop);
    o.server = server;
    auto r = processor_ipc::NewProcessorIpc(name, folder, executable, auto_start, std::move(o));
    return processor::LinkResult{std::move(r.link), r.loaded, r.err};
  };
  rig.p.reset();
  rig.p = processor::NewProcessor(*rig.cfg, rig.state, rig.bus, {{"qor-driver-ui", "v1.0.5"}}, std::move(opt));
  return {};
}

int EnginePid(engine_test::EngineRig& rig) { return ProcessWithArgument("--path=" + rig.cfg->GetLibPath("qorproc")); }

}  // namespace qor::ipc_test
