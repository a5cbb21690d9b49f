// A systemd-logind inhibitor lock held while a card's firmware transfer runs.
//
// A laptop whose lid is closed mid-upgrade suspends, the card loses its power and is left with
// half a firmware. While the lock is held, logind neither suspends nor shuts the host down (mode
// "block"). logind keeps the lock as long as the descriptor it handed out stays open anywhere, so
// the holder owns that descriptor alone and closing it is the release.
//
//   auto lock = platform::inhibit_shutdown_and_sleep("upgrading a capture card's firmware");
//   run_transfer();   // lock.held() is false where there is no logind: the upgrade runs anyway
//
// Where logind cannot be reached (no system bus, nobody owns org.freedesktop.login1, it refuses
// or does not answer in time) the holder comes back empty, one warning line goes to the log, and
// nothing else happens.
#pragma once

#include <string>

namespace kestrel::platform {

class Inhibitor {
 public:
  Inhibitor() noexcept = default;
  // Takes ownership of an open descriptor: closing it releases the lock.
  explicit Inhibitor(int fd) noexcept : fd_(fd) {}
  ~Inhibitor() { release(); }

  Inhibitor(Inhibitor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Inhibitor& operator=(Inhibitor&& other) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;

  bool held() const noexcept { return fd_ >= 0; }
  // The lock's descriptor, -1 when none is held (for diagnostics; the holder keeps ownership).
  int fd() const noexcept { return fd_; }
  // Closes the descriptor, which ends the lock; does nothing when none is held.
  void release() noexcept;

 private:
  int fd_ = -1;
};

// Asks logind to block shutdown and sleep for who "Kestrel" and the reason `why`. Talks to the
// system bus, or to the bus at the address in $KESTREL_LOGIND_BUS when that is set. Gives up
// after about two seconds, however the bus behaves. Opens its own connection each time and keeps
// nothing between calls, so any thread may call it.
Inhibitor inhibit_shutdown_and_sleep(const std::string& why);

}  // namespace kestrel::platform
