// The web manager's HTTP server: it listens on one address, serves each connection in a task
// of its own and stops in an orderly way on log-off or when asked to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/runtime.h"

namespace qmx::web {

// "localhost" for an empty address; the address itself otherwise.
std::string EffectiveAddress(std::string_view address);
// The port when it lies in 1..65534; 9010 otherwise.
int EffectivePort(int port);

class HTTPServer {
 public:
  // Builds the template set and the route table. Templates that do not parse are reported on
  // the console and the server runs without them.
  explicit HTTPServer(Runtime& runtime);
  // Lets requests in progress finish for a bounded time, then ends the connections.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds "address:port" as given (port 0 takes any free port).
  Status Listen(const std::string& address, int port);
  // The bound port.
  int Port() const;
  // Serves until Stop; returns as soon as the listener is closed.
  Status Serve();
  // Closes the listener: Serve returns, idle connections end, requests in progress finish.
  // Returns at once; may be called from any task, a request's own included, and more than once.
  void Stop();

  // The version that a self-update installed during this run, for the version shown on pages.
  void SetUpdatedVersion(std::function<std::string()> updated_version);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the web manager in the calling task until log-off or StopHTTPConfig: logs where it
// listens, serves, and returns. A failure to listen or serve is logged as an error line.
void StartHTTPConfig(Runtime& runtime, const std::string& address, int port);
// Stops the web manager that StartHTTPConfig runs, if any (the service stop). Returns at once.
void StopHTTPConfig();

}  // namespace qmx::web
