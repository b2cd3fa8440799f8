#include "driver-manager/supervisor.h"

#include <utility>

#include "driver-manager/internal/processor-api/processor_loader.h"
#include "driver-manager/internal/processor-ipc/processor_ipc.h"

namespace qor::manager {

processor::IpcLinkFactory EngineProcessLink(ipc::ServerOptions server) {
  return [server = std::move(server)](const std::string& name, const std::string& folder,
                                      const std::string& executable, bool auto_start, std::stop_token stop) {
    processor_ipc::Options o;
    o.stop = std::move(stop);
    o.server = server;
    auto r = processor_ipc::NewProcessorIpc(name, folder, executable, auto_start, std::move(o));
    return processor::LinkResult{std::move(r.link), r.loaded, r.err};
  };
}

bool EngineLibraryLoaded() { return PROCESSOR_IS_LOADED(); }

}  // namespace qor::manager
