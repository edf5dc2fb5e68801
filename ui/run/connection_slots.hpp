#pragma once
// The connections a server serves at once, up to a cap. A full server makes room for a new
// connection by letting go the one that has gone longest without sending its whole request,
// so that clients holding connections open on unfinished requests cannot keep others out.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "ui/common/fd.hpp"

namespace lumivane {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
  struct Entry {
    int fd;
    bool reading = true;  // its request has not been read whole yet
    bool let_go = false;  // shut down to make room; its thread has not ended yet
    std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now();
  };
  using Entries = std::list<Entry>;

 public:
  // One connection's place, held by the thread that serves it. It owns the connection's
  // descriptor: ending it frees the place first and closes the descriptor after, so the
  // table never shuts down a descriptor that has been closed and maybe reused.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    int fd() const noexcept { return fd_.get(); }
    // The whole request has been read: from now on the connection is never let go.
    void request_read();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> table, Entries::iterator entry, FileDescriptor fd);

    std::shared_ptr<ConnectionSlots> table_;
    Entries::iterator entry_;
    FileDescriptor fd_;
  };

  // Connections let go whose threads have not ended yet, at most: how far the descriptors
  // held may pass the cap for a moment.
  static constexpr std::size_t MAX_LETTING_GO = 64;

  // A connection younger than `grace` is never let go: on a loaded machine its thread may
  // not have had the time to read a request that came whole.
  static std::shared_ptr<ConnectionSlots> create(std::size_t cap, std::chrono::milliseconds grace = {});

  // Whether a new connection can have a place now, free or made by letting another go.
  bool can_take() const;

  // A place for the connection on `fd`. On a full table the connection that has gone
  // longest without its whole request is shut down first; its thread then sees the end of
  // its stream and frees its place. Should none be left to let go (one finished its request
  // since `can_take`), the new connection is served above the cap.
  Slot take(FileDescriptor fd);

  // Places held, counting connections let go whose threads have not ended yet.
  std::size_t size() const;
  std::size_t cap() const noexcept { return cap_; }

 private:
  ConnectionSlots(std::size_t cap, std::chrono::milliseconds grace) : cap_(cap), grace_(grace) {}
  bool has_room() const;     // with mutex_ held
  bool can_let_go() const;   // with mutex_ held
  void release(Entries::iterator entry) noexcept;
  void finish_reading(Entries::iterator entry);

  const std::size_t cap_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  Entries reading_;  // in the order they were taken: the front has waited longest
  Entries served_;
  std::size_t letting_go_ = 0;
};

}  // namespace lumivane
