#pragma once
// Everything the LAN listener and the loopback panel share: the listener's address and port,
// the live pairing code, the paired devices, the failed attempts, and the event streams each
// device has open. One lock guards it all; nothing here touches a socket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/ipv4_address.hpp"
#include "ui/common/json.hpp"
#include "ui/lan/lan_access.hpp"
#include "ui/lan/pair_attempts.hpp"
#include "ui/lan/paired_devices.hpp"
#include "ui/lan/pairing_code.hpp"

namespace lumivane {

class Subscription;

inline constexpr const char* CODE_NOT_VALID =
    "This pairing code is not valid any more. Show a new code on the computer and scan it again.";
inline constexpr const char* PAIRING_PAUSED_HERE = "Pairing is paused on the computer.";
inline constexpr const char* TOO_MANY_ATTEMPTS = "Too many pairing attempts. Wait a minute and try again.";

// Clocks that tests may replace: monotonic for the code and the attempts, wall-clock
// seconds since the epoch for the times shown.
struct StageClocks {
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> wall = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

class StageAccess : public std::enable_shared_from_this<StageAccess> {
  // Only `create` can make one: a stream's holder keeps it alive through shared_from_this.
  struct Made {};

 public:
  using Clocks = StageClocks;

  // `folder` holds the paired devices' file; `on_change` runs (without the lock held) each
  // time the panel's body changes other than by a ticking time.
  static std::shared_ptr<StageAccess> create(Ipv4Address address, int port, std::filesystem::path folder,
                                             std::function<void()> on_change = {}, Clocks clocks = {});

  const Ipv4Address& address() const { return address_; }
  int port() const { return port_; }
  // "ADDRESS:PORT", the one Host the LAN listener accepts.
  const std::string& host() const { return host_; }
  // The paired devices' file's trouble at start, "" when none.
  std::string notice() const;

  LanDecision decide(const LanRequest& request) const;

  // The panel's body: address, port, pairing, the live code, the devices.
  Json panel() const;
  // The panel's actions, each answered with the panel's new body. Failure "Pairing is
  // paused." when minting while paused; NoSuchDevice and InvalidInput as PairedDevices says.
  Json mint(DeviceRole role);
  Json set_pairing(bool open);
  Json change_device(const std::string& id, const std::optional<std::string>& name, std::optional<DeviceRole> role);
  Json revoke(const std::string& id);

  struct PairAnswer {
    int status = 200;
    Json body;
    std::string set_cookie;  // the whole Set-Cookie value on success
  };
  // POST /api/pair from `source` with its body; the device is named after `user_agent`
  // unless the body names it.
  PairAnswer pair(const std::string& source, const Json& data, std::string_view user_agent);

  // The device made a request now.
  void seen(const std::string& id);

  // Whether the device is paired, as the file says now: another launcher may have revoked it.
  bool paired(const std::string& id) const;

  // Event streams one device may hold open: a fifth ends its oldest, so a reload still works.
  static constexpr std::size_t MAX_DEVICE_STREAMS = 4;

  // Ends the device's oldest streams until a new one fits beside the rest; called before the
  // new one takes a slot.
  void make_room(const std::string& id);

  // Ties an open event stream to its device: a revoke ends it, and so does a fifth of the same
  // device. The stream counts the device as online as long as the returned holder lives.
  std::shared_ptr<void> watch(const std::string& id, const std::shared_ptr<Subscription>& subscription);

  StageAccess(Made, Ipv4Address address, int port, std::filesystem::path folder, std::function<void()> on_change,
              Clocks clocks);

 private:
  Json panel_locked() const;
  void changed() const;
  void stream_ended(const std::string& id);
  // The device's live streams beyond `keep`, oldest first, taken off its list; with lock_ held.
  std::vector<std::shared_ptr<Subscription>> beyond_locked(const std::string& id, std::size_t keep);

  const Ipv4Address address_;
  const int port_;
  const std::string host_;
  const std::function<void()> on_change_;
  const Clocks clocks_;
  mutable std::mutex lock_;
  PairingCode code_;
  mutable PairedDevices devices_;  // reading may pick up another launcher's change
  PairAttempts attempts_;
  std::map<std::string, std::vector<std::weak_ptr<Subscription>>> streams_;
  std::map<std::string, int> online_;
  mutable std::string qr_text_, qr_url_;  // the picture of the last link asked for
};

}  // namespace lumivane
