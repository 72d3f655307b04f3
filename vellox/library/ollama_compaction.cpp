#include "vellox/library/ollama_compaction.hpp"

#include "vellox/archive/errors.hpp"

namespace vellox::ollama_compaction {

OllamaCompactor::OllamaCompactor(ollama_repository::OllamaRepository repository,
                                 CompactorOptions options)
    : repository_(std::move(repository)),
      cancel_(std::move(options.cancel)),
      retirement_guard_(std::move(options.retirement_guard)),
      client_factory_(std::move(options.client_factory)) {
  if (!cancel_) cancel_ = [] {};
  if (!client_factory_) {
    client_factory_ = [](const std::string& base_url) {
      return ollama_client::OllamaClient(base_url);
    };
  }
  manager_ = std::make_unique<ollama_hydration::OllamaHydrationManager>(
      repository_,
      ollama_hydration::ManagerOptions{.client_factory = client_factory_, .cancel = cancel_});
}

base::JsonObject OllamaCompactor::compact(const std::vector<std::string>&) {
  throw errors::VelloxError("Ollama compaction is not built yet");
}
base::JsonObject OllamaCompactor::recover() {
  throw errors::VelloxError("Ollama compaction is not built yet");
}
base::JsonObject OllamaCompactor::rollback(const std::vector<std::string>&,
                                           const RollbackOptions&) {
  throw errors::VelloxError("Ollama compaction is not built yet");
}

}  // namespace vellox::ollama_compaction
