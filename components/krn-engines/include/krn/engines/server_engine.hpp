#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "krn/engines/engine.hpp"
#include "krn/engines/http_client.hpp"
#include "krn/engines/process.hpp"

namespace krn::engines {

// What both engine clients share: the server's launch settings, the HTTP
// client, and this instance's hold on the server process.
class ServerEngine : public Engine {
 public:
  const std::string& name() const { return launch_.name; }
  const std::string& url() const { return launch_.url; }

  // True when a GET of the health path answers with a success status.
  bool check_health(std::stop_token stop) const;

  void release() final;

 protected:
  ServerEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client, std::string health_path);

  // Gets the server answering, launching it when needed.
  Result<void> ensure_running(std::stop_token stop);

  const EngineLaunch launch_;
  const std::shared_ptr<const HttpClient> client_;

 private:
  const std::string health_path_;
  ProcessSlot process_;
};

}  // namespace krn::engines
