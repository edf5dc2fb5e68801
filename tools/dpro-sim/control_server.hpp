#pragma once
// The simulator's control channel: a line-based TCP service on 127.0.0.1 through which
// tests in other processes read and set values, inject faults and read the frames
// received. Destroy it before the simulator it drives.

#include <functional>
#include <memory>
#include <thread>

#include "tools/dpro-sim/simulator.hpp"

namespace lumivane::sim {

class ControlServer {
 public:
  // Port 0 picks a free port. `on_quit` runs on the server thread after "quit" is answered.
  ControlServer(DeviceSimulator& simulator, int port, std::function<void()> on_quit);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int port() const noexcept { return port_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::thread loop_;
};

}  // namespace lumivane::sim
