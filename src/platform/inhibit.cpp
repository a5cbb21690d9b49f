#include "platform/inhibit.h"

#include <fcntl.h>
#include <unistd.h>

#include "log/log.h"

#ifdef KESTREL_HAVE_SYSTEMD
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#endif

namespace kestrel::platform {

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Inhibitor::release() noexcept {
  if (fd_ < 0) return;
  // Not retried on EINTR: Linux has closed the descriptor either way, and a second close could
  // hit a descriptor another thread has opened since.
  ::close(fd_);
  fd_ = -1;
}

namespace {

void warn_no_lock(const std::string& reason) {
  log_printf(0, " war : no inhibitor lock: %s\r\n", reason.c_str());
}

}  // namespace

#ifdef KESTREL_HAVE_SYSTEMD

namespace {

constexpr const char* kWhat = "shutdown:sleep";
constexpr const char* kWho = "Kestrel";
constexpr const char* kMode = "block";

// The whole exchange (connecting, authenticating, the bus's Hello and the Inhibit call) ends
// within this. The upgrade waits for it before its first frame, and sd-bus's own waits are 25 s
// each: a bus daemon that is stopped or a logind that is stuck must cost the upgrade no more
// than this.
constexpr std::chrono::microseconds kBudget{2'000'000};

struct BusClose {
  // Closed without flushing: a flush waits for a connection that may never come up.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string errno_text(int negative_errno) {
  return std::error_code(-negative_errno, std::generic_category()).message();
}

// What the reply callback leaves for the caller.
struct Answer {
  bool done = false;
  int fd = -1;         // ours, close-on-exec; -1 when the call failed
  std::string error;   // why there is no descriptor
};

int on_inhibit_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->done = true;
  if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
    // A refusal (polkit), no logind on the bus, or the call's own time-out, which sd-bus reports
    // as an error reply.
    answer->error = std::string("Inhibit failed: ") + (e->message ? e->message : "no message") + " (" +
                    (e->name ? e->name : "unnamed error") + ")";
    return 1;
  }
  int fd = -1;
  const int r = sd_bus_message_read(reply, "h", &fd);
  if (r < 0) {
    answer->error = "Inhibit answered without a descriptor: " + errno_text(r);
    return 1;
  }
  // The reply owns `fd` and closes it when it is freed; the lock lives in a copy of our own. Close
  // on exec: a program Kestrel starts must not keep the host awake after Kestrel is done.
  answer->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (answer->fd < 0) answer->error = "cannot keep the lock's descriptor: " + errno_text(-errno);
  return 1;
}

// Connects to the bus logind is on, or returns null with the reason.
Bus connect(std::string* reason) {
  sd_bus* raw = nullptr;
  const char* address = std::getenv("KESTREL_LOGIND_BUS");
  if (!address || !*address) {
    const int r = sd_bus_open_system(&raw);
    if (r < 0) {
      *reason = "cannot connect to the system bus: " + errno_text(r);
      return nullptr;
    }
    return Bus(raw);
  }
  int r = sd_bus_new(&raw);
  if (r < 0) {
    *reason = "cannot make a bus connection: " + errno_text(r);
    return nullptr;
  }
  Bus bus(raw);
  if ((r = sd_bus_set_address(raw, address)) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
      (r = sd_bus_start(raw)) < 0) {
    *reason = std::string("cannot connect to the bus at ") + address + ": " + errno_text(r);
    return nullptr;
  }
  return bus;
}

}  // namespace

Inhibitor inhibit_shutdown_and_sleep(const std::string& why) {
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  std::string reason;
  Bus bus = connect(&reason);
  if (!bus) {
    warn_no_lock(reason);
    return {};
  }

  sd_bus_message* raw_call = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw_call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Inhibit");
  Message call(raw_call);
  if (r >= 0) r = sd_bus_message_append(call.get(), "ssss", kWhat, kWho, why.c_str(), kMode);
  if (r < 0) {
    warn_no_lock("cannot build the Inhibit call: " + errno_text(r));
    return {};
  }

  // Sent before the connection is up (sd-bus queues it); the loop below drives the connection and
  // the call together under one deadline, which sd_bus_call cannot: its time-out starts only once
  // the bus has authenticated and answered Hello.
  Answer answer;
  sd_bus_slot* raw_slot = nullptr;
  r = sd_bus_call_async(bus.get(), &raw_slot, call.get(), on_inhibit_reply, &answer, kBudget.count());
  // Declared after `answer`, so it goes first: the callback never runs once `answer` is gone.
  Slot slot(raw_slot);
  if (r < 0) {
    warn_no_lock("cannot send the Inhibit call: " + errno_text(r));
    return {};
  }

  while (!answer.done) {
    r = sd_bus_process(bus.get(), nullptr);
    if (answer.done) break;
    if (r < 0) {
      reason = "the bus connection failed: " + errno_text(r);
      break;
    }
    // Checked on every turn, not only when idle: a bus that keeps sending other traffic must not
    // keep the upgrade waiting either.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reason = "logind did not answer within " + std::to_string(kBudget.count() / 1'000'000) + " s";
      break;
    }
    if (r > 0) continue;
    r = sd_bus_wait(bus.get(), static_cast<uint64_t>(left.count()));
    if (r < 0 && r != -EINTR) {
      reason = "waiting on the bus failed: " + errno_text(r);
      break;
    }
  }

  if (answer.fd >= 0) return Inhibitor(answer.fd);
  warn_no_lock(answer.done ? answer.error : reason);
  return {};
}

#else  // no libsystemd

Inhibitor inhibit_shutdown_and_sleep(const std::string&) {
  warn_no_lock("this build has no logind support (libsystemd was not found when it was built)");
  return {};
}

#endif

}  // namespace kestrel::platform
