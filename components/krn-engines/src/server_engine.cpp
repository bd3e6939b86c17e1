#include "krn/engines/server_engine.hpp"

#include <utility>

namespace krn::engines {

ServerEngine::ServerEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client,
                           std::string health_path)
    : launch_(std::move(launch)), client_(std::move(client)), health_path_(std::move(health_path)) {}

bool ServerEngine::check_health(std::stop_token stop) const {
  auto response = client_->get(launch_.url + health_path_, std::move(stop));
  return response && response->success();
}

Result<void> ServerEngine::ensure_running(std::stop_token stop) {
  return ensure_engine_running(
      launch_, [this](std::stop_token s) { return check_health(std::move(s)); }, process_, stop);
}

void ServerEngine::release() { release_engine_process(launch_.name, process_); }

}  // namespace krn::engines
