#pragma once
// Shared by the device tests: a simulator on the device side of the private test network,
// a device that reports every frame it handled, and capture of standard output.

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/controller/dpro_device.hpp"

namespace lumivane::testing {

inline constexpr auto BOUND = std::chrono::seconds(10);

// Redirects file descriptor 1 into a temporary file until destroyed.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 1);
  }
  ~StdoutCapture() {
    const std::string captured = text();
    ::dup2(saved_, 1);
    ::close(saved_);
    std::fclose(file_);
    // Failure messages written while capturing would be lost otherwise.
    if (::testing::Test::HasFailure()) std::fwrite(captured.data(), 1, captured.size(), stdout);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(::fileno(file_), buffer, sizeof buffer, offset)) > 0; offset += n) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// Lets a test wait until the receive thread has handled a number of frames.
template <class Base>
class Observed : public Base {
 public:
  using Base::Base;

  std::size_t handled() const {
    std::lock_guard lock(mutex_);
    return handled_;
  }
  bool wait_handled(std::size_t count, std::chrono::milliseconds timeout = BOUND) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handled_ >= count; });
  }
  // Waits until this exact frame has been through the device's own frame handling.
  bool wait_handled(const Bytes& frame, std::chrono::milliseconds timeout = BOUND) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return std::find(frames_.begin(), frames_.end(), frame) != frames_.end(); });
  }

 protected:
  void _handle_frame(ByteView frame) override {
    Base::_handle_frame(frame);
    {
      std::lock_guard lock(mutex_);
      ++handled_;
      if (frames_.size() < 10000) frames_.emplace_back(frame.begin(), frame.end());
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t handled_ = 0;
  std::vector<Bytes> frames_;
};

using TestDevice = Observed<DPRODevice>;

inline Bytes query(int parameter, int channel, int datatype = DATATYPE_SWITCH) {
  return DPROProtocol::parameter_query(parameter, channel, datatype);
}
inline Bytes write(int parameter, int channel, int datatype, int value) {
  return DPROProtocol::parameter_packet(parameter, channel, datatype, value);
}

inline std::vector<std::string> hex_lines(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const Bytes& frame : frames) out.push_back(hex_string(frame));
  return out;
}

template <class Device = TestDevice>
class DeviceTestBase : public ::testing::Test {
 protected:
  DeviceTestBase()
      : sim(DEVICE_IP, DPRO_PORT),
        device(std::make_shared<Device>(HOST_IP, DEVICE_IP, printed_device_lines())) {}
  ~DeviceTestBase() override { device->disconnect(); }

  // Connects quietly and forgets the frames of the connect itself.
  void connect() {
    {
      StdoutCapture quiet;
      device->connect();
    }
    sim.clear_frames();
  }

  // The frames the simulator received since the last clear, as hex text.
  std::vector<std::string> sent() const { return hex_lines(sim.frames()); }

  sim::DeviceSimulator sim;
  std::shared_ptr<Device> device;
};

}  // namespace lumivane::testing
