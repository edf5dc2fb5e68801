#include "ui/controller/dpro_device.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/controller/frame_cutter.hpp"
#include "ui/controller/interface_socket.hpp"
#include "ui/controller/local_network_advice.hpp"
#include "ui/controller/tcp_socket.hpp"

namespace lumivane {

namespace {

constexpr std::size_t RX_CHUNK_SIZE = 4096;
constexpr auto INIT_PAUSE = std::chrono::milliseconds(100);
constexpr const char* INCOMPLETE_FRAME = "Incomplete DPRO frame: the rest never came";
const std::string BANNER_RULE(72, '-');

struct CopiedSetting {
  int parameter;
  int datatype;
};

// Channel 1 to channel 2 when a link is switched on; the mode goes before the PAD.
constexpr CopiedSetting INPUT_LINK_COPY[] = {
    {PARAM_MODE, DATATYPE_SWITCH},    {PARAM_HPF, DATATYPE_SWITCH}, {PARAM_PAD, DATATYPE_SWITCH},
    {PARAM_PHANTOM, DATATYPE_SWITCH}, {PARAM_GAIN, DATATYPE_GAIN},
};
constexpr CopiedSetting OUTPUT_LINK_COPY[] = {
    {PARAM_MUTE, DATATYPE_SWITCH},
    {PARAM_LEVEL, DATATYPE_LEVEL},
};

}  // namespace

// One TCP connection and what its receive thread shares with the device; the socket is
// closed when the last of them lets go.
struct DPRODevice::Connection {
  Connection(FileDescriptor socket, LineSink progress_lines)
      : sock(std::move(socket)), progress(std::move(progress_lines)) {}

  void mark_done() {
    {
      std::lock_guard lock(done_mutex);
      done = true;
    }
    done_signal.notify_all();
  }

  bool wait_done(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(done_mutex);
    return done_signal.wait_for(lock, timeout, [this] { return done; });
  }

  // Ends the connection once: the socket is shut down (waking the receive thread) and the
  // line is printed only by whoever ended it first.
  void end(const std::string& rx_error = {}) {
    if (!running.exchange(false)) return;
    if (!rx_error.empty()) report_lines(progress, {"", "RX ERROR: " + rx_error});
    ::shutdown(sock.get(), SHUT_RDWR);
  }

  // The same frame has been incomplete since before `since`: its length field announced
  // bytes that are not coming, and the stream behind it is out of step.
  bool stuck_since(std::chrono::steady_clock::time_point since) const {
    return partial_bytes.load() > 0 &&
           std::chrono::steady_clock::time_point(
               std::chrono::steady_clock::duration(partial_begun_at.load())) <= since;
  }

  const FileDescriptor sock;
  // The receive thread may outlive the device, so it reports through its own copy.
  const LineSink progress;
  std::atomic<bool> running{true};
  // What the receive thread holds of an incomplete frame, and when that frame began.
  std::atomic<std::size_t> partial_bytes{0};
  std::atomic<std::chrono::steady_clock::rep> partial_begun_at{0};
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
};

DeviceLines printed_device_lines() {
  return {};
}

DPRODevice::DPRODevice(std::string local_ip, std::string device_ip, DeviceLines lines)
    : local_ip_(std::move(local_ip)),
      device_ip_(std::move(device_ip)),
      lines_(std::move(lines)),
      responses_(std::make_shared<ResponseQueue>()) {}

DPRODevice::~DPRODevice() {
  close_connection();
}

bool DPRODevice::running() const {
  std::lock_guard lock(state_mutex_);
  return connection_ && connection_->running.load();
}

std::optional<bool> DPRODevice::input_linked() const {
  std::lock_guard lock(state_mutex_);
  return input_linked_;
}

std::optional<bool> DPRODevice::output_linked() const {
  std::lock_guard lock(state_mutex_);
  return output_linked_;
}

void DPRODevice::connect() {
  std::weak_ptr<DPRODevice> owner = weak_from_this();
  if (owner.expired()) {
    throw std::logic_error("DPRODevice::connect needs the device held by a std::shared_ptr");
  }
  disconnect();
  report_lines(lines_.progress, {"", fmt::format("Connecting to {}:{}...", device_ip_, DPRO_PORT)});

  FileDescriptor sock = open_socket(SOCK_STREAM);
  set_socket_timeout(sock.get(), DEVICE_CONNECT_TIMEOUT);
  bind_control_socket(sock.get(), local_ip_);
  const sockaddr_in remote = socket_address(device_ip_, DPRO_PORT);
  const auto started = std::chrono::steady_clock::now();
  if (const int error = connect_within(sock.get(), remote, DEVICE_CONNECT_TIMEOUT); error != 0) {
    throw_device_network_error(error, std::chrono::steady_clock::now() - started);
  }
  set_socket_timeout(sock.get(), DEVICE_IO_TIMEOUT);

  auto connection = std::make_shared<Connection>(std::move(sock), lines_.progress);
  {
    std::lock_guard lock(state_mutex_);
    connection_ = connection;
  }
  try {
    const int fd = connection->sock.get();
    report_lines(lines_.progress, {"", "CONNECTED", BANNER_RULE, "Local  : " + local_endpoint(fd),
                                   "Remote : " + peer_endpoint(fd), BANNER_RULE});
    {
      std::lock_guard lock(state_mutex_);
      rx_thread_ = std::thread(&DPRODevice::_rx_loop, connection, responses_, owner);
    }
    std::this_thread::sleep_for(INIT_PAUSE);
    initialize();
    refresh_links();
  } catch (...) {
    disconnect();
    throw;
  }
}

void DPRODevice::initialize() {
  report_lines(lines_.progress, {"", "Initializing DPRO..."});
  send(INIT_PACKET, "INIT");
  report_lines(lines_.progress, {"Initialization request sent."});
}

void DPRODevice::disconnect() {
  close_connection();
}

void DPRODevice::close_connection() noexcept {
  std::shared_ptr<Connection> connection;
  std::thread thread;
  {
    std::lock_guard lock(state_mutex_);
    if (connection_) connection_->running = false;
    connection = std::move(connection_);
    connection_.reset();
    thread = std::move(rx_thread_);
    input_linked_.reset();
    output_linked_.reset();
  }
  if (connection) {
    // Wakes a read under way at once; errors (already shut, peer gone) do not matter here.
    ::shutdown(connection->sock.get(), SHUT_RDWR);
  }
  if (!thread.joinable()) return;
  try {
    if (thread.get_id() != std::this_thread::get_id() && connection &&
        connection->wait_done(RX_JOIN_TIMEOUT)) {
      thread.join();
    } else {
      // Either we are the receive thread itself (its last owner let go on it) or it is
      // stuck; it holds its own references, so it may finish on its own.
      thread.detach();
    }
  } catch (const std::system_error&) {
    if (thread.joinable()) thread.detach();
  }
}

void DPRODevice::send(ByteView packet, const std::string& description) {
  _send_frame(packet);
  if (lines_.transmit) lines_.transmit({transmit_line(description, packet)});
}

void DPRODevice::_send_frame(ByteView packet) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(state_mutex_);
    connection = connection_;
  }
  std::lock_guard lock(send_lock_);
  if (!connection || !connection->running) throw Failure("DPRO is not connected.");
  const auto started = std::chrono::steady_clock::now();
  try {
    send_all(connection->sock.get(), packet.data(), packet.size(), started + DEVICE_IO_TIMEOUT);
  } catch (const TimeoutError&) {
    // Part of the frame may be out: the device would read the next frame's bytes as the
    // rest of this one, so the connection is lost rather than left out of step.
    connection->end();
    throw;
  } catch (const NetworkError& error) {
    connection->end();
    if (!error.code()) throw;
    throw_device_network_error(error.code().value(), std::chrono::steady_clock::now() - started);
  } catch (...) {
    connection->end();
    throw;
  }
}

void DPRODevice::_rx_loop(const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<ResponseQueue>& responses,
                          const std::weak_ptr<DPRODevice>& owner) {
  FrameCutter cutter;
  std::array<std::uint8_t, RX_CHUNK_SIZE> buffer{};
  std::string failure;
  const int fd = connection->sock.get();
  while (connection->running) {
    const ReadResult got =
        read_some(fd, buffer.data(), buffer.size(), std::chrono::steady_clock::now() + DEVICE_IO_TIMEOUT);
    if (got.timed_out()) continue;
    if (got.error) {
      failure = os_message(got.error.value());
      break;
    }
    if (got.count == 0) break;
    const std::size_t n = got.count;
    const ByteView chunk(buffer.data(), n);
    std::shared_ptr<DPRODevice> device = owner.lock();
    if (!device) break;
    if (device->rx_monitor)
      report_lines(connection->progress, {"", fmt::format("RX {} bytes: {}", n, hex_string(chunk))});
    const std::size_t held_before = cutter.buffered();
    bool cut = false;
    try {
      cutter.feed(chunk, [&device, &cut](ByteView frame) {
        cut = true;
        device->_handle_frame(frame);
      });
    } catch (const std::exception& error) {
      failure = message_of(error);
      break;
    }
    // The incomplete frame left over is a new one when none was held or one was completed.
    if (cutter.buffered() > 0 && (held_before == 0 || cut)) {
      connection->partial_begun_at = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    connection->partial_bytes = cutter.buffered();
  }
  if (!failure.empty() && connection->running)
    report_lines(connection->progress, {"", "RX ERROR: " + failure});
  connection->running = false;
  responses->push_end_of_stream();
  connection->mark_done();
}

void DPRODevice::_handle_frame(ByteView frame) {
  if (is_parameter_response(frame)) responses_->push(Bytes(frame.begin(), frame.end()));
}

int DPRODevice::_request_parameter(ByteView packet, int parameter, int channel, std::optional<int> expected) {
  std::lock_guard lock(request_lock_);
  responses_->drain();
  const auto started = std::chrono::steady_clock::now();
  send(packet, parameter_description(parameter, channel));
  // The device can answer only what it has received: a slow write does not eat into the wait.
  const auto deadline = std::chrono::steady_clock::now() + CONFIRMATION_TIMEOUT;
  const auto timed_out = [&] {
    // A frame still incomplete after the whole wait, begun before it, will never end: every
    // later exchange would time out behind it, so the connection is lost now. The wait
    // itself is never cut short, so a frame that is merely slow is still waited for.
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard state(state_mutex_);
      connection = connection_;
    }
    if (connection && connection->stuck_since(started)) connection->end(INCOMPLETE_FRAME);
    return TimeoutError(
        fmt::format("No DPRO confirmation for parameter {}, channel {}", parameter_hex(parameter), channel));
  };
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) throw timed_out();
    std::optional<ResponseEntry> entry = responses_->take(left);
    if (!entry) throw timed_out();
    if (entry->end_of_stream) throw NetworkError("DPRO disconnected while waiting for confirmation.");
    if (!response_matches(entry->frame, parameter, channel)) continue;
    const int value = response_value(entry->frame);
    if (!expected || *expected == value) return value;
  }
}

int DPRODevice::read_parameter(int parameter, int channel, int datatype) {
  return _request_parameter(DPROProtocol::parameter_query(parameter, channel, datatype), parameter, channel,
                            std::nullopt);
}

std::pair<bool, bool> DPRODevice::refresh_links() {
  std::lock_guard lock(request_lock_);
  const bool inputs = read_parameter(PARAM_LINK, GROUP_INPUTS) != 0;
  {
    std::lock_guard state(state_mutex_);
    input_linked_ = inputs;
  }
  const bool outputs = read_parameter(PARAM_LINK, GROUP_OUTPUTS) != 0;
  {
    std::lock_guard state(state_mutex_);
    output_linked_ = outputs;
  }
  return {inputs, outputs};
}

void DPRODevice::_write_parameter(const ParameterWrite& write) {
  std::lock_guard lock(request_lock_);
  _request_parameter(write.frame(), write.parameter, write.channel, write.value);
  const int actual = read_parameter(write.parameter, write.channel, write.datatype);
  if (actual != write.value) {
    throw Failure(fmt::format("DPRO readback mismatch: requested {}, received {}", write.value, actual));
  }
}

void DPRODevice::_set_channel(const ParameterWrite& write, int group) {
  std::lock_guard lock(request_lock_);
  const bool linked = read_parameter(PARAM_LINK, group) != 0;
  _write_parameter(write);
  if (!linked) return;
  const ParameterWrite mirror =
      ParameterWrite::checked(write.parameter, 3 - write.channel, write.datatype, write.value);
  try {
    _write_parameter(mirror);
  } catch (...) {
    throw Failure("First channel changed, but linked partner failed; read both channels before retrying.",
                  std::current_exception());
  }
}

void DPRODevice::_set_link(int group, bool enabled) {
  {
    std::lock_guard lock(request_lock_);
    if (enabled) {
      const std::span<const CopiedSetting> settings =
          group == GROUP_INPUTS ? std::span<const CopiedSetting>(INPUT_LINK_COPY) : OUTPUT_LINK_COPY;
      // Every read first: a failed read must leave channel 2 untouched.
      std::vector<int> values;
      values.reserve(settings.size());
      for (const CopiedSetting& setting : settings) {
        values.push_back(read_parameter(setting.parameter, 1, setting.datatype));
      }
      for (std::size_t i = 0; i < settings.size(); ++i) {
        _write_parameter(ParameterWrite::checked(settings[i].parameter, 2, settings[i].datatype, values[i]));
      }
    }
    _write_parameter(ParameterWrite::link_state(group, enabled));
    std::lock_guard state(state_mutex_);
    (group == GROUP_INPUTS ? input_linked_ : output_linked_) = enabled;
  }
  report_lines(lines_.progress,
               {fmt::format("{} LINK {} (confirmed)", group == GROUP_INPUTS ? "INPUT" : "OUTPUT",
                            enabled ? "ON" : "OFF")});
}

void DPRODevice::set_input_gain(int channel, std::int64_t gain_db) {
  _set_channel(ParameterWrite::input_gain(channel, gain_db), GROUP_INPUTS);
}

void DPRODevice::set_phantom(int channel, bool enabled) {
  _set_channel(ParameterWrite::phantom(channel, enabled), GROUP_INPUTS);
}

void DPRODevice::set_hpf(int channel, bool enabled) {
  _set_channel(ParameterWrite::hpf(channel, enabled), GROUP_INPUTS);
}

void DPRODevice::set_pad(int channel, bool enabled) {
  std::lock_guard lock(request_lock_);
  const bool linked = read_parameter(PARAM_LINK, GROUP_INPUTS) != 0;
  const std::vector<int> checked = linked ? std::vector<int>{1, 2} : std::vector<int>{channel};
  for (int input : checked) {
    if (read_parameter(PARAM_MODE, input) != 1) {
      throw InvalidInput("PAD is available only in Line mode. Select Line for the affected inputs first.");
    }
  }
  _set_channel(ParameterWrite::pad(channel, enabled), GROUP_INPUTS);
}

void DPRODevice::set_mic_line(int channel, std::int64_t value) {
  _set_channel(ParameterWrite::mic_line(channel, value), GROUP_INPUTS);
}

void DPRODevice::set_output_raw(int channel, std::int64_t value) {
  _set_channel(ParameterWrite::output_level_raw(channel, value), GROUP_OUTPUTS);
}

void DPRODevice::set_output_mute(int channel, bool enabled) {
  _set_channel(ParameterWrite::output_mute(channel, enabled), GROUP_OUTPUTS);
}

void DPRODevice::set_input_link(bool enabled) {
  _set_link(GROUP_INPUTS, enabled);
}

void DPRODevice::set_output_link(bool enabled) {
  _set_link(GROUP_OUTPUTS, enabled);
}

}  // namespace lumivane
