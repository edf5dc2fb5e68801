#pragma once
// How much OSC traffic comes in and goes out: a token bucket for all senders together and
// one per sender address, so that one flooding tool cannot starve another, and at most 50
// datagrams in any one second to a destination address, so that a forged source cannot turn
// the launcher into an amplifier. Not thread-safe: its owner serialises the calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace lumivane {

class OscRateLimits {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Datagrams handled per second beyond a burst, from all senders and from one address.
  static constexpr double RATE = 2000;
  static constexpr double BURST = 500;
  static constexpr double SENDER_RATE = 500;
  static constexpr double SENDER_BURST = 200;
  // Datagrams sent to one destination address in any one second.
  static constexpr std::size_t SENDS_PER_SECOND = 50;
  // Meter frames stop here, so that answers and feedback keep the rest of an address's fifty
  // when several tools on one machine take meters.
  static constexpr std::size_t METER_SENDS_PER_SECOND = 30;
  // Addresses remembered at most; forged sources cannot grow the tables past this.
  static constexpr std::size_t MAX_TRACKED = 4096;

  explicit OscRateLimits(Time now);

  // Whether one more datagram from `sender` may be handled now; takes its tokens if so.
  bool admit(std::uint32_t sender, Time now);
  // Whether one more datagram may go to `destination` now, while fewer than `limit` went in the
  // last second; counts it if so.
  bool may_send(std::uint32_t destination, Time now, std::size_t limit = SENDS_PER_SECOND);

 private:
  struct Bucket {
    double tokens;
    Time refilled;
  };
  static void refill(Bucket& bucket, double rate, double burst, Time now);
  // Forgets senders whose buckets are full again and destinations quiet for a second.
  void forget_idle(Time now);

  Bucket all_;
  std::unordered_map<std::uint32_t, Bucket> senders_;
  std::unordered_map<std::uint32_t, std::deque<Time>> sent_;  // the last second's sends
};

}  // namespace lumivane
