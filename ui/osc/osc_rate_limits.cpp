/*
 * Meters traffic in both directions: admit spends tokens from a shared and a per-sender bucket,
 * while may_send counts the last second's sends per destination. Both tables are bounded by
 * MAX_TRACKED, and forget_idle tries to make room when one is full. A new address that still finds
 * no room is refused.
 */
#include "ui/osc/osc_rate_limits.hpp"

#include <algorithm>

namespace lumivane {

namespace {
constexpr std::chrono::seconds WINDOW{1};
}  // namespace

OscRateLimits::OscRateLimits(Time now) : all_{BURST, now} {}

void OscRateLimits::refill(Bucket& bucket, double rate, double burst, Time now) {
  // Tokens grow with the time passed, up to the burst: an emptied sender bucket has 50 after 0.1 s
  // and is full after 0.4 s. An earlier now adds nothing.
  const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  bucket.refilled = std::max(bucket.refilled, now);
  bucket.tokens = std::min(burst, bucket.tokens + std::max(0.0, elapsed) * rate);
}

bool OscRateLimits::admit(std::uint32_t sender, Time now) {
  refill(all_, RATE, BURST, now);
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= MAX_TRACKED) forget_idle(now);
    if (senders_.size() >= MAX_TRACKED) return false;
    it = senders_.emplace(sender, Bucket{SENDER_BURST, now}).first;
  }
  Bucket& own = it->second;
  refill(own, SENDER_RATE, SENDER_BURST, now);
  // Both or neither: a sender over its own rate spends nothing of the others' share.
  if (own.tokens < 1 || all_.tokens < 1) return false;
  own.tokens -= 1;
  all_.tokens -= 1;
  return true;
}

bool OscRateLimits::may_send(std::uint32_t destination, Time now, std::size_t limit) {
  auto it = sent_.find(destination);
  if (it == sent_.end()) {
    if (sent_.size() >= MAX_TRACKED) forget_idle(now);
    if (sent_.size() >= MAX_TRACKED) return false;
    it = sent_.emplace(destination, std::deque<Time>{}).first;
  }
  std::deque<Time>& times = it->second;
  while (!times.empty() && now - times.front() >= WINDOW) times.pop_front();
  if (times.size() >= std::min(limit, SENDS_PER_SECOND)) return false;
  times.push_back(now);
  return true;
}

void OscRateLimits::forget_idle(Time now) {
  std::erase_if(senders_, [now](const auto& entry) {
    // Refills a copy, as the entry is const here. Dropping a full bucket loses nothing, since a
    // returning sender starts with SENDER_BURST again.
    Bucket bucket = entry.second;
    refill(bucket, SENDER_RATE, SENDER_BURST, now);
    return bucket.tokens >= SENDER_BURST;
  });
  std::erase_if(sent_, [now](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= WINDOW;
  });
}

}  // namespace lumivane
