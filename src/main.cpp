// Server assembly: wires the subsystems into the process entry.
#include "app/run.h"
#include "catalogue/catalogue.h"
#include "codemode/dispatch.h"
#include "server/streamable_server.h"

int main(int argc, char** argv) {
  using namespace quivra;
  static const codemode::BackendDispatch resourceBackends;

  app::Subsystems subsystems;
  subsystems.resources = &resourceBackends;
  subsystems.loadOpenApi = catalogue::LoadOpenApiSpec;
  subsystems.buildIndex = catalogue::BuildSearchIndex;
  subsystems.showSdkInfo = catalogue::ShowSdkInfo;
  subsystems.newServer = [](config::Config& conf) -> Result<app::StartFn> {
    auto built = server::NewStreamableServer(conf);
    if (!built) return built.error();
    std::shared_ptr<server::StreamableServer> srv = std::move(*built);
    return app::StartFn([srv]() -> Result<app::ShutdownFn> {
      auto running = srv->Start();
      if (!running) return running.error();
      std::shared_ptr<server::RunningServer> handle = *running;
      return app::ShutdownFn([srv, handle](std::chrono::milliseconds grace) { return handle->Shutdown(grace); });
    });
  };
  return app::Run(argc, argv, subsystems);
}
