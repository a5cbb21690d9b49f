// The logind inhibitor lock: the holder's ownership of logind's descriptor, the call against
// python3-dbusmock's logind on a bus daemon of the test's own, and the ways a host without a
// usable logind answers (the upgrade must go on, quickly, with one warning line).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "log/log_capture.h"
#include "platform/inhibit.h"
#include "support/test_images.h"

#ifdef KESTREL_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

extern char** environ;

namespace kestrel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kWhy = "upgrading a capture card's firmware";
constexpr const char* kWarning = " war : no inhibitor lock: ";

bool open_fd(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The far end of a pipe has been hung up: what logind waits for to drop a lock.
bool hung_up(int read_end) {
  pollfd p{read_end, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The lines the log took, each with its "\r\n".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Exactly one line, the warning, with a reason after it; returns the reason.
std::string expect_one_warning(const std::string& logged) {
  const auto got = lines(logged);
  EXPECT_EQ(got.size(), 1u) << logged;
  if (got.empty()) return "";
  const std::string& line = got[0];
  EXPECT_EQ(line.rfind(kWarning, 0), 0u) << line;
  EXPECT_TRUE(line.size() > std::strlen(kWarning) + 2 && line.ends_with("\r\n")) << line;
  return line.substr(std::min(line.size(), std::strlen(kWarning)));
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "/kestrel_inhibit_XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// The holder. A pipe's write end stands in for logind's descriptor: its read end sees the
// hang-up once every copy is closed, as logind does.

struct PipeEnds {
  int r = -1, w = -1;
  PipeEnds() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~PipeEnds() { close(r); }  // the write end belongs to the holder under test
};

struct LetGo {
  const char* name;
  std::function<void(std::optional<Inhibitor>&)> act;
  friend void PrintTo(const LetGo& p, std::ostream* os) { *os << p.name; }
};

class InhibitorLetsGo : public ::testing::TestWithParam<LetGo> {};

// However the holder lets go, the lock ends at once, and the descriptor number, taken by another
// file afterwards, is not closed a second time when the holder goes.
TEST_P(InhibitorLetsGo, EndsTheLockAndClosesOnlyOnce) {
  PipeEnds lock;
  ASSERT_GE(lock.w, 0);
  std::optional<Inhibitor> holder(std::in_place, lock.w);
  ASSERT_TRUE(holder->held());
  EXPECT_EQ(holder->fd(), lock.w);
  EXPECT_FALSE(hung_up(lock.r));

  GetParam().act(holder);
  EXPECT_TRUE(hung_up(lock.r));
  EXPECT_FALSE(open_fd(lock.w));
  if (holder) {
    EXPECT_FALSE(holder->held());
  }

  // Some other file of the program now has the number.
  PipeEnds other;
  ASSERT_GE(other.w, 0);
  ASSERT_EQ(dup2(other.w, lock.w), lock.w);
  if (holder) holder->release();
  holder.reset();
  EXPECT_TRUE(open_fd(lock.w)) << "the holder closed a descriptor it no longer owned";
  EXPECT_FALSE(hung_up(other.r));
  close(lock.w);
  close(other.w);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, InhibitorLetsGo,
    ::testing::Values(LetGo{"Release", [](std::optional<Inhibitor>& h) { h->release(); }},
                      LetGo{"Destruction", [](std::optional<Inhibitor>& h) { h.reset(); }},
                      LetGo{"MoveAssignedOver", [](std::optional<Inhibitor>& h) { *h = Inhibitor(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A move hands the lock over without a moment unlocked; the holder moved from owns nothing, and
// a holder assigned to gives up its own lock.
TEST(InhibitorMove, HandsTheLockOverAndTheMovedFromOwnsNothing) {
  PipeEnds first, second;
  ASSERT_GE(first.w, 0);
  ASSERT_GE(second.w, 0);
  Inhibitor target(second.w);
  {
    Inhibitor source(first.w);
    Inhibitor middle(std::move(source));
    EXPECT_FALSE(source.held());
    EXPECT_EQ(source.fd(), -1);
    EXPECT_EQ(middle.fd(), first.w);
    target = std::move(middle);
    EXPECT_FALSE(middle.held());
    source.release();
  }  // `source` and `middle` go here, owning nothing
  EXPECT_FALSE(hung_up(first.r));
  EXPECT_TRUE(open_fd(first.w));
  EXPECT_TRUE(hung_up(second.r)) << "the holder assigned to kept its old lock";
  EXPECT_EQ(target.fd(), first.w);
  target.release();
  EXPECT_TRUE(hung_up(first.r));
}

// ---------------------------------------------------------------------------------------------
// No logind to be had, and no bus daemon needed to show it.

struct Unreachable {
  const char* name;
  // Makes the address to point the call at, inside `dir`; may leave a socket in `listener`.
  std::function<std::string(const std::string& dir, int* listener)> address;
  friend void PrintTo(const Unreachable& p, std::ostream* os) { *os << p.name; }
};

class InhibitUnreachable : public ::testing::TestWithParam<Unreachable> {};

// The upgrade must not wait for a bus that is not there or does not answer: an empty holder
// within the call's budget of about 2 s (sd-bus alone would wait 25 s), and one warning line.
TEST_P(InhibitUnreachable, ReturnsEmptyAtOnceWithOneWarning) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int listener = -1;
  const std::string address = GetParam().address(dir.path(), &listener);
  ASSERT_FALSE(address.empty());
  ScopedEnv env("KESTREL_LOGIND_BUS", address);

  test::LogCapture log;
  const auto t0 = Clock::now();
  Inhibitor lock = inhibit_shutdown_and_sleep(kWhy);
  const auto took = Clock::now() - t0;
  if (listener >= 0) close(listener);

  EXPECT_FALSE(lock.held());
  EXPECT_LT(took, 4s);
  expect_one_warning(log.text());
}

INSTANTIATE_TEST_SUITE_P(
    Buses, InhibitUnreachable,
    ::testing::Values(
        Unreachable{"NoSocket", [](const std::string& dir, int*) { return "unix:path=" + dir + "/no-bus"; }},
        // A bus daemon that is stopped: the kernel queues the connection, nobody ever speaks.
        Unreachable{"SilentSocket",
                    [](const std::string& dir, int* listener) -> std::string {
                      const std::string path = dir + "/silent-bus";
                      sockaddr_un sa{};
                      sa.sun_family = AF_UNIX;
                      std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
                      *listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                      if (*listener < 0 || bind(*listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                          listen(*listener, 4) != 0)
                        return "";
                      return "unix:path=" + path;
                    }},
        Unreachable{"MalformedAddress", [](const std::string&, int*) { return "no-such-transport:x=y"; }}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef KESTREL_HAVE_SYSTEMD

// ---------------------------------------------------------------------------------------------
// A bus daemon and a mock logind of the test's own.

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A child process, ended (SIGTERM, then SIGKILL) when it goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd,
        const std::string& err_file) {
    std::vector<std::string> env_strings(extra_env);
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool overridden = false;
      for (const auto& x : extra_env) overridden |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
      if (!overridden) env_strings.push_back(entry);
    }
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Still running (not exited, not reaped).
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3000ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Exit status of a short command, -1 when it could not run.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An interpreter that can import dbusmock. Debian installs it for the system's python3, which a
// python3 earlier in PATH (a virtual environment, pyenv) may not see.
std::string python_with_dbusmock() {
  for (const std::string& py : {std::string("/usr/bin/python3"), find_in_path("python3")}) {
    if (!py.empty() && access(py.c_str(), X_OK) == 0 && run({py, "-c", "import dbusmock"}) == 0) return py;
  }
  return "";
}

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

BusPtr connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  BusPtr owned(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
    return nullptr;
  return owned;
}

struct Listed {
  std::string what, who, why, mode;
  bool operator==(const Listed&) const = default;
};
void PrintTo(const Listed& l, std::ostream* os) {
  *os << "(" << l.what << ", " << l.who << ", " << l.why << ", " << l.mode << ")";
}

// The test's own bus daemon: no service activation, so a name nobody owns fails at once.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <listen>unix:path=" << dir << "/bus</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    daemon_.emplace(std::vector<std::string>{find_in_path("dbus-daemon"), "--config-file=" + config, "--nofork",
                                             "--print-address=1"},
                    std::vector<std::string>{}, fds[1], dir + "/dbus-daemon.log");
    close(fds[1]);
    // The address is printed once the daemon listens.
    std::string line;
    const auto end = Clock::now() + 10s;
    while (line.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.find('\n') != std::string::npos) address_ = line.substr(0, line.find('\n'));
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

class BusTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (find_in_path("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/deps installs it)";
    ASSERT_FALSE(dir_.path().empty());
    bus_.emplace(dir_.path());
    ASSERT_FALSE(bus_->address().empty()) << "the bus daemon did not start: " << file_text("dbus-daemon.log");
    env_.emplace("KESTREL_LOGIND_BUS", bus_->address());
  }

  // Starts python3-dbusmock on the bus: the logind template, or (empty `template_name`) a bare
  // org.freedesktop.login1 whose methods the test adds. Skips when dbusmock is not installed.
  void start_mock(const std::string& template_name) {
    const std::string python = python_with_dbusmock();
    if (python.empty()) GTEST_SKIP() << "python3-dbusmock is not installed (scripts/deps installs it)";
    std::vector<std::string> argv{python, "-m", "dbusmock", "--system"};
    if (!template_name.empty()) argv.insert(argv.end(), {"--template", template_name});
    else
      argv.insert(argv.end(), {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"});
    mock_.emplace(argv, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()}, -1,
                  dir_.path() + "/dbusmock.log");
    ASSERT_TRUE(mock_->started());
    ASSERT_TRUE(eventually([&] { return !mock_->running() || login1_owned(); }, 20000ms))
        << "dbusmock did not take org.freedesktop.login1: " << file_text("dbusmock.log");
    ASSERT_TRUE(mock_->running()) << "dbusmock exited: " << file_text("dbusmock.log");
  }

  // What a child wrote into the test's folder (its stderr).
  std::string file_text(const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool login1_owned() {
    BusPtr bus = connect(bus_->address());
    if (!bus) return false;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int owned = 0;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1");
    MessagePtr hold(reply);
    sd_bus_error_free(&error);
    return r >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0 && owned;
  }

  // Adds a method to the bare mock's org.freedesktop.login1.Manager (dbusmock's AddMethod: the
  // body is Python, `args` the arguments, `ret` the answer).
  void add_method(const std::string& name, const std::string& in, const std::string& out, const std::string& code) {
    BusPtr bus = connect(bus_->address());
    ASSERT_TRUE(bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.DBus.Mock", "AddMethod", &error, nullptr, "sssss", "",
                                     name.c_str(), in.c_str(), out.c_str(), code.c_str());
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
  }

  // logind's list of inhibitors (nullopt when the call fails).
  std::optional<std::vector<Listed>> list_inhibitors() {
    BusPtr bus = connect(bus_->address());
    if (!bus) return std::nullopt;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    MessagePtr hold(reply);
    sd_bus_error_free(&error);
    if (r < 0 || sd_bus_message_enter_container(reply, 'a', "(ssssuu)") < 0) return std::nullopt;
    std::vector<Listed> out;
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
    int n;
    while ((n = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid)) > 0)
      out.push_back({what, who, why, mode});
    if (n < 0) return std::nullopt;
    return out;
  }

  bool list_becomes(const std::vector<Listed>& expected) {
    return eventually([&] { return list_inhibitors() == expected; });
  }

 protected:
  TempDir dir_;
  std::optional<PrivateBus> bus_;
  std::optional<ScopedEnv> env_;
  std::optional<Child> mock_;
};

// ---------------------------------------------------------------------------------------------
// logind as python3-dbusmock's template: it lists each lock until every copy of its descriptor is
// closed.

class InhibitLogind : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_mock("logind");
  }
};

TEST_F(InhibitLogind, HeldLockIsListedWithItsFieldsUntilReleased) {
  ASSERT_EQ(list_inhibitors(), std::vector<Listed>{});
  test::LogCapture log;
  Inhibitor lock = inhibit_shutdown_and_sleep(kWhy);
  ASSERT_TRUE(lock.held()) << log.text();
  EXPECT_EQ(log.text(), "");
  // A program Kestrel starts must not inherit the lock and outlive it.
  EXPECT_TRUE(fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(list_inhibitors(), (std::vector<Listed>{{"shutdown:sleep", "Kestrel", kWhy, "block"}}));

  const int fd = lock.fd();
  lock.release();
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(open_fd(fd));
  // Gone from logind's list: no other copy of the descriptor (the reply's, a leaked duplicate)
  // is left open in this process.
  EXPECT_TRUE(list_becomes({})) << "logind still lists the lock after its release";
}

// kestrelctl's upgrade holds Kestrel's lock for as long as its transfer runs, and lets go of it at
// the transfer's end, before the wait for the card: logind lists it while pages are written, and
// not once the program has ended.
TEST_F(InhibitLogind, KestrelctlHoldsTheLockWhileItsTransferRuns) {
  // A USB-controller image for a TB610M-1CH (the HID download), as kestrelctl's own tests build it.
  const auto image = test::usb_image(test::tagged("TB610M-1CH", 0x18000));
  const std::string file = dir_.path() + "/tb610m.img";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  ASSERT_EQ(list_inhibitors(), std::vector<Listed>{});
  // 384 pages at 5 ms: the transfer lasts a couple of seconds.
  const int out = ::open((dir_.path() + "/kestrelctl.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  Child ctl({KESTRELCTL, "--simulate", "TB610M-1CH", "--sim-page-ms", "5", "--history-db", dir_.path() + "/h.db",
             "--yes", "upgrade", "firmware", file},
            {}, out, dir_.path() + "/kestrelctl.log");
  ::close(out);
  ASSERT_TRUE(ctl.started());
  const std::vector<Listed> held{{"shutdown:sleep", "Kestrel", "upgrading a capture card", "block"}};
  EXPECT_TRUE(eventually([&] { return list_inhibitors() == held || !ctl.running(); }, 20000ms));
  EXPECT_EQ(list_inhibitors(), held) << file_text("kestrelctl.log");
  ASSERT_TRUE(eventually([&] { return !ctl.running(); }, 60000ms)) << file_text("kestrelctl.log");
  EXPECT_NE(file_text("kestrelctl.log").find("upgrade OK!"), std::string::npos) << file_text("kestrelctl.log");
  EXPECT_TRUE(list_becomes({})) << "logind still lists the lock after the upgrade";
}

// The holder moved out of owns nothing: its end neither closes the lock nor anything else; the
// lock ends with the last holder.
TEST_F(InhibitLogind, LockLivesInTheHolderMovedToAndEndsWithIt) {
  int fd = -1;
  {
    Inhibitor kept;
    {
      Inhibitor first = inhibit_shutdown_and_sleep(kWhy);
      ASSERT_TRUE(first.held());
      fd = first.fd();
      kept = std::move(first);
    }
    // Checked before anything else opens a file that could take the number.
    ASSERT_TRUE(open_fd(fd));
    EXPECT_EQ(kept.fd(), fd);
    EXPECT_EQ(list_inhibitors(), (std::vector<Listed>{{"shutdown:sleep", "Kestrel", kWhy, "block"}}));
  }
  EXPECT_FALSE(open_fd(fd));
  EXPECT_TRUE(list_becomes({}));
}

// The transfer's thread and the window's each take a lock of their own: no connection or state is
// shared between calls.
TEST_F(InhibitLogind, TwoThreadsHoldTwoLocks) {
  std::optional<Inhibitor> a, b;
  std::thread ta([&] { a.emplace(inhibit_shutdown_and_sleep("card A")); });
  std::thread tb([&] { b.emplace(inhibit_shutdown_and_sleep("card B")); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->held());
  ASSERT_TRUE(b->held());
  EXPECT_NE(a->fd(), b->fd());

  auto listed = list_inhibitors();
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end(), [](const Listed& x, const Listed& y) { return x.why < y.why; });
  EXPECT_EQ(*listed, (std::vector<Listed>{{"shutdown:sleep", "Kestrel", "card A", "block"},
                                          {"shutdown:sleep", "Kestrel", "card B", "block"}}));

  a->release();
  EXPECT_TRUE(list_becomes({{"shutdown:sleep", "Kestrel", "card B", "block"}}));
  b.reset();
  EXPECT_TRUE(list_becomes({}));
}

// ---------------------------------------------------------------------------------------------
// A bus on which logind is missing, refuses, answers wrongly or hangs.

struct LogindFault {
  const char* name;
  // Sets up org.freedesktop.login1 on the test's bus; nothing leaves the name unowned.
  std::function<void(BusTest&)> setup;
  const char* reason_names;  // what the warning's reason must name, or ""
  friend void PrintTo(const LogindFault& p, std::ostream* os) { *os << p.name; }
};

class InhibitLogindFault : public BusTest, public ::testing::WithParamInterface<LogindFault> {};

TEST_P(InhibitLogindFault, ReturnsEmptyWithinTheBudgetWithOneWarning) {
  GetParam().setup(*this);
  if (IsSkipped() || HasFatalFailure()) return;

  test::LogCapture log;
  const auto t0 = Clock::now();
  Inhibitor lock = inhibit_shutdown_and_sleep(kWhy);
  const auto took = Clock::now() - t0;
  EXPECT_FALSE(lock.held());
  EXPECT_LT(took, 4s);
  const std::string reason = expect_one_warning(log.text());
  EXPECT_NE(reason.find(GetParam().reason_names), std::string::npos) << reason;
}

// A bare org.freedesktop.login1 whose Inhibit answers `out` by running the Python in `code`.
std::function<void(BusTest&)> logind_whose_inhibit(const std::string& out, const std::string& code) {
  return [=](BusTest& t) {
    t.start_mock("");
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    t.add_method("Inhibit", "ssss", out, code);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InhibitLogindFault,
    ::testing::Values(
        LogindFault{"NobodyOwnsLogin1", [](BusTest&) {}, "org.freedesktop.DBus.Error.ServiceUnknown"},
        // What polkit makes of a lock asked for from a session that may not take one.
        LogindFault{"Refused",
                    logind_whose_inhibit("h", "raise dbus.exceptions.DBusException('Permission denied', "
                                              "name='org.freedesktop.DBus.Error.AccessDenied')"),
                    "org.freedesktop.DBus.Error.AccessDenied"},
        LogindFault{"AnswersWithoutADescriptor", logind_whose_inhibit("s", "ret = 'yes'"), ""},
        LogindFault{"NeverAnswers", logind_whose_inhibit("h", "import time; time.sleep(60)"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

#endif  // KESTREL_HAVE_SYSTEMD

}  // namespace
}  // namespace kestrel::platform
