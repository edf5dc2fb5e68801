/*
 * Tracks connections as entries in two lists behind one mutex: reading_ until a request is whole,
 * served_ once it is or once the connection has been shut down to make room. take adds an entry
 * and wraps it in a Slot; the Slot later moves that entry through request_read and erases it when
 * destroyed. Entries change lists by splice, which keeps the iterator inside the Slot valid.
 */
#include "ui/run/connection_slots.hpp"

#include <sys/socket.h>

#include <utility>

namespace lumivane {

ConnectionSlots::Slot::Slot(std::shared_ptr<ConnectionSlots> table, Entries::iterator entry, FileDescriptor fd)
    : table_(std::move(table)), entry_(entry), fd_(std::move(fd)) {}

ConnectionSlots::Slot::Slot(Slot&& other) noexcept
    : table_(std::move(other.table_)), entry_(other.entry_), fd_(std::move(other.fd_)) {}

ConnectionSlots::Slot::~Slot() {
  // A moved-from Slot has a null table_, so an entry is released once only.
  if (table_) table_->release(entry_);
  fd_.reset();
}

void ConnectionSlots::Slot::request_read() {
  if (table_) table_->finish_reading(entry_);
}

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t cap, std::chrono::milliseconds grace) {
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(cap, grace));
}

// Entries being let go sit in served_ but do not use up the cap: 1 reading plus 3 served, 1 of
// them let go, counts as 3.
bool ConnectionSlots::has_room() const { return reading_.size() + served_.size() - letting_go_ < cap_; }

bool ConnectionSlots::can_let_go() const {
  return !reading_.empty() && std::chrono::steady_clock::now() - reading_.front().taken >= grace_;
}

bool ConnectionSlots::can_take() const {
  std::lock_guard lock(mutex_);
  return has_room() || (letting_go_ < MAX_LETTING_GO && can_let_go());
}

ConnectionSlots::Slot ConnectionSlots::take(FileDescriptor fd) {
  std::lock_guard lock(mutex_);
  if (!has_room() && can_let_go()) {
    const auto oldest = reading_.begin();
    // Its thread, waiting for bytes, sees the end of the stream and ends.
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->reading = false;
    oldest->let_go = true;
    ++letting_go_;
    served_.splice(served_.end(), reading_, oldest);
  }
  reading_.push_back(Entry{fd.get()});
  return Slot(shared_from_this(), std::prev(reading_.end()), std::move(fd));
}

void ConnectionSlots::finish_reading(Entries::iterator entry) {
  std::lock_guard lock(mutex_);
  // A connection let go has already left reading_, so a late call must not splice it again.
  if (!entry->reading) return;
  entry->reading = false;
  served_.splice(served_.end(), reading_, entry);
}

void ConnectionSlots::release(Entries::iterator entry) noexcept {
  std::lock_guard lock(mutex_);
  if (entry->let_go) --letting_go_;
  (entry->reading ? reading_ : served_).erase(entry);
}

std::size_t ConnectionSlots::size() const {
  std::lock_guard lock(mutex_);
  return reading_.size() + served_.size();
}

}  // namespace lumivane
