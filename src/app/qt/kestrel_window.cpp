#include "app/qt/kestrel_window.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/ids.h"
#include "app/qt/card_tooltips.h"
#include "app/qt/small_dialogs.h"
#include "boards/registry.h"
#include "devlink/card_names.h"
#include "log/log.h"
#include "picture/card_picture.h"
#include "platform/hid_backend.h"
#include "res/ui_text.h"

namespace kestrel::qt {

KestrelWindow::KestrelWindow(platform::HidBackend* backend, qhidev_list& list)
    : backend_(backend), view_(std::make_unique<QtView>()) {
  logic_.emplace(*view_, list);
  view_->set_command_handler([this](uint32_t id) {
    const bool handled = logic_ && (run_window_dialog(id, *logic_, view_.get()) || logic_->on_command(id));
    follow_current_card();  // a choice in the card list shows at once, not at the next tick
    return handled;
  });
  view_->set_menu_state_source([this] {
    QtView::MenuState st;
    if (logic_) {
      st.card = logic_->session().list().current != nullptr;
      if (st.card) st.card_node = logic_->session().list().current->node;
      st.debug_channel = logic_->session().debug_channel_on();
    }
    return st;
  });
  view_->preview_pane().set_opener([this] {
    return logic_ ? picture::open_card_picture(backend_, logic_->session().list(), logic_->session().color_format()) : picture::OpenResult{};
  });
  install_card_tooltips(view_->findChild<QComboBox*>(QString::number(ids::CARD_LIST)), backend_,
                        [this]() -> const qhidev_list* { return logic_ ? &logic_->session().list() : nullptr; });
  timer_ = new QTimer(view_.get());
  timer_->setInterval(static_cast<int>(CardSession::kTimerPeriodMs));
  connect(timer_, &QTimer::timeout, this, [this] {
    tick_run();
    if (logic_) logic_->session().on_timer(CardSession::kTimerId);
    replay_hotplug();
    follow_current_card();
  });
  // Closing the window, or any other end of the dialog, stops the timer.
  connect(view_.get(), &QDialog::finished, timer_, &QTimer::stop);
}

KestrelWindow::~KestrelWindow() {
  end_dialog();
  view_.reset();
}

bool KestrelWindow::init_dialog() {
  view_->add_script_items(logic_->card().script_names());
  timer_->start();
  const int fd = backend_ ? backend_->hotplug_fd() : -1;
  if (fd < 0) {
    // No notifications: the window could never follow its cards, so it closes without a scan.
    QMetaObject::invokeMethod(view_.get(), &QWidget::close, Qt::QueuedConnection);
    return false;
  }
  // What happened before the window registered is not news: the scan below sees it.
  backend_->drain_hotplug();
  notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, view_.get());
  connect(notifier_, &QSocketNotifier::activated, this, &KestrelWindow::on_hotplug);
  logic_->on_init_dialog();
  view_->refresh_menu();
  follow_current_card();
  return true;
}

void KestrelWindow::follow_current_card() {
  if (!logic_) return;
  const qhidev* d = logic_->session().list().current;
  const std::string node = d ? d->node : std::string();
  // The board as the card's status text named it at its attach; none when that attach read no
  // status (the registry's board is then an earlier card's).
  const BoardRegistry* reg = logic_->card().registry();
  const std::string board = d && logic_->card().status_valid() && reg && reg->current ? reg->current->name : "";
  if (card_followed_ && node == followed_node_ && board == followed_board_) return;
  const bool card_moved = !card_followed_ || node != followed_node_;
  card_followed_ = true;
  followed_node_ = node;
  followed_board_ = board;
  const bool zh = ui_text == ui_text_zh;
  view_->set_card_line(d ? card_line(board, card_names(backend_, *d), zh) : no_card_line(zh));
  if (card_moved) view_->preview_pane().card_changed();
}

void KestrelWindow::on_hotplug() {
  if (!logic_ || !backend_) return;
  // While an upgrade holds the card, its worker (or the flash engine) is using the current device
  // from another thread, or the user is choosing the file for the card selected at the click; a
  // device change now would release that device under the worker, or rescan and select another
  // card to write. The notifications stay queued in the backend, and the timer lets them in once
  // the run has let go of the card: a card pulled while the user chooses the file shows as
  // removed once the upgrade (which then fails) has ended.
  if (logic_->upgrade_holds_card()) {
    hotplug_held_ = true;
    if (notifier_) notifier_->setEnabled(false);  // the queue stays readable: do not spin on it
    return;
  }
  for (const platform::HotplugEvent& e : backend_->drain_hotplug()) {
    const bool arrival = e.kind == platform::HotplugEvent::Kind::Arrival;
    logic_->session().on_device_change(arrival ? CardSession::DEVICE_ARRIVAL : CardSession::DEVICE_REMOVE_COMPLETE);
    // The wait after an upgrade hears of it once the list is rescanned.
    if (arrival) logic_->tick_run();
    else logic_->run_device_removed();
  }
  view_->refresh_menu();
  follow_current_card();
}

void KestrelWindow::tick_run() {
  if (!logic_) return;
  logic_->tick_run();
  // The view is busy while a run holds the card, and free again once it has let go, however
  // quickly that came (a small image's transfer may end before the first tick after the click).
  const bool holds = logic_->upgrade_holds_card();
  const uint64_t runs = logic_->runs_held();
  if (holds && !view_->busy()) view_->set_busy(true);
  if (!holds && (run_held_ || runs != runs_seen_) && view_->busy()) view_->set_busy(false);
  run_held_ = holds;
  runs_seen_ = runs;
  end_if_signalled();
}

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void note_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &b, 1);
  errno = saved;
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

void KestrelWindow::watch_signals() {
  // A closed pipe (kestrel --log-console | tee, tee gone) must not end the window mid-transfer: a
  // failed write is an error the log shrugs off.
  std::signal(SIGPIPE, SIG_IGN);
  if (signals_ || (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)) return;
  signals_ = new QSocketNotifier(static_cast<qintptr>(signal_pipe[0]), QSocketNotifier::Read, view_.get());
  connect(signals_, &QSocketNotifier::activated, this, [this] {
    unsigned char b = 0;
    while (::read(signal_pipe[0], &b, 1) == 1) on_signal(b);
  });
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kEndingSignals) sigaction(sig, &sa, nullptr);
  // A session manager's logout asks first: refused while an upgrade holds the card.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    if (logic_ && logic_->upgrade_holds_card() && manager.allowsInteraction()) {
      log_printf(0, " war : logout refused: an upgrade holds the card\r\n");
      manager.cancel();
      manager.release();
    }
  });
}

void KestrelWindow::on_signal(int sig) {
  const UpgradeRun* run = logic_ ? logic_->run() : nullptr;
  if (!run || run->stage() == UpgradeRun::Stage::Choosing) {
    // Nothing is being written: the signal's own end, as without a handler.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  if (!pending_signal_) log_printf(0, " war : signal %d: the window ends once the upgrade has ended\r\n", sig);
  pending_signal_ = sig;
  logic_->quit_after_run();
  end_if_signalled();
}

void KestrelWindow::end_if_signalled() {
  if (!pending_signal_ || !logic_ || ended_by_) return;
  // A transfer runs to its end; a look of the run's under way (its box open) ends first.
  if (const UpgradeRun* run = logic_->run(); run && (run->transferring() || run->looking())) return;
  // The wait for the card, if one runs, ends here: the row says the upgrade was interrupted.
  logic_->end_run("interrupted");
  view_->set_busy(false);
  ended_by_ = pending_signal_;
  QCoreApplication::exit(128 + ended_by_);
  view_->done(QDialog::Rejected);
}

void KestrelWindow::replay_hotplug() {
  if (!hotplug_held_ || !logic_ || logic_->upgrade_holds_card()) return;
  hotplug_held_ = false;
  if (notifier_) notifier_->setEnabled(true);
  on_hotplug();
}

void KestrelWindow::end_dialog() {
  if (notifier_) {
    notifier_->setEnabled(false);
    delete notifier_;
    notifier_ = nullptr;
  }
  if (timer_) timer_->stop();
  view_->set_command_handler(nullptr);
  view_->set_menu_state_source(nullptr);
  logic_.reset();
}

}  // namespace kestrel::qt
