#pragma once
// One TCP connection to one DPRO: connect through the chosen interface, a receive thread
// that cuts frames and routes parameter responses, exchanges (one request, its matching
// response), reads, and the confirmed writes with mirroring and link rules.
//
// Owners hold the device in a std::shared_ptr (connect needs it): the receive thread keeps
// only a weak reference to the device, so a thread that outlives its bounded join never
// touches a destroyed object. Operations run on one caller thread; `disconnect`,
// `running`, the link flags and `rx_monitor` may be used from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ui/common/line_sink.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/controller/dpro_protocol.hpp"
#include "ui/controller/response_queue.hpp"

namespace lumivane {

// How long one exchange waits for the device's matching response.
inline constexpr std::chrono::milliseconds CONFIRMATION_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds DEVICE_CONNECT_TIMEOUT{4000};
// Bounds every read of the receive thread and every frame write once connected.
inline constexpr std::chrono::milliseconds DEVICE_IO_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds RX_JOIN_TIMEOUT{2000};

// Where a device's lines go: standard output unless a variant chooses otherwise; a sink
// set empty drops its kind of line.
struct DeviceLines {
  // Connect progress and banner, link confirmations, the receive monitor and receive errors.
  LineSink progress = print_lines;
  // "TX {description}: {hex}", one per frame sent.
  LineSink transmit = print_lines;
};

// Both kinds of line on standard output, as the console and the launcher show them.
DeviceLines printed_device_lines();

class DPRODevice : public std::enable_shared_from_this<DPRODevice> {
 public:
  DPRODevice(std::string local_ip, std::string device_ip, DeviceLines lines = {});
  virtual ~DPRODevice();
  DPRODevice(const DPRODevice&) = delete;
  DPRODevice& operator=(const DPRODevice&) = delete;

  const std::string& local_ip() const noexcept { return local_ip_; }
  const std::string& device_ip() const noexcept { return device_ip_; }

  // True from the moment the TCP connection stands until disconnect or the receive thread ends.
  bool running() const;
  // Last confirmed link flags; nothing when not read since the last disconnect.
  std::optional<bool> input_linked() const;
  std::optional<bool> output_linked() const;

  // When set, the receive thread prints every chunk it reads; kept across reconnects.
  std::atomic<bool> rx_monitor{false};

  // Opens the connection (replacing any previous one), sends INIT_PACKET and reads both
  // link flags; fails with the error of the step that failed, leaving the device idle.
  void connect();
  void initialize();
  // Safe in any state, any number of times, and from another thread during an exchange.
  virtual void disconnect();
  // Writes one frame, then reports "TX {description}: {hex}" to the transmit sink.
  virtual void send(ByteView packet, const std::string& description = "TX");

  int read_parameter(int parameter, int channel, int datatype = DATATYPE_SWITCH);
  // (input link, output link), read from the device.
  std::pair<bool, bool> refresh_links();

  // Confirmed writes, mirrored to the partner channel while the group is linked.
  void set_input_gain(int channel, std::int64_t gain_db);
  void set_phantom(int channel, bool enabled);
  void set_hpf(int channel, bool enabled);
  void set_pad(int channel, bool enabled);
  void set_mic_line(int channel, std::int64_t value);
  void set_output_raw(int channel, std::int64_t value);
  void set_output_mute(int channel, bool enabled);
  void set_input_link(bool enabled);
  void set_output_link(bool enabled);

 protected:
  // Called on the receive thread for every frame; the view lives only during the call.
  virtual void _handle_frame(ByteView frame);
  // The locked frame write of `send` without its transmit line; throws exactly as `send` does.
  void _send_frame(ByteView packet);

  // One exchange: send `packet`, return the value of the first response for
  // (parameter, channel) that carries `expected` (any value when nothing is expected).
  int _request_parameter(ByteView packet, int parameter, int channel, std::optional<int> expected);
  void _write_parameter(const ParameterWrite& write);
  void _set_channel(const ParameterWrite& write, int group);
  void _set_link(int group, bool enabled);

 private:
  struct Connection;
  static void _rx_loop(const std::shared_ptr<Connection>& connection,
                       const std::shared_ptr<ResponseQueue>& responses,
                       const std::weak_ptr<DPRODevice>& owner);
  // The base disconnect; also run by the destructor, where virtual calls no longer reach variants.
  void close_connection() noexcept;

  const std::string local_ip_;
  const std::string device_ip_;
  const DeviceLines lines_;
  // Made once per device: the receive threads of every connection feed the same queue.
  const std::shared_ptr<ResponseQueue> responses_;

  mutable std::mutex state_mutex_;  // guards the four fields below
  std::shared_ptr<Connection> connection_;
  std::thread rx_thread_;
  std::optional<bool> input_linked_;
  std::optional<bool> output_linked_;

  std::mutex send_lock_;
  std::recursive_mutex request_lock_;
};

}  // namespace lumivane
