#include "app/qt/window_upgrade.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include <optional>
#include <string>

#include "app/ids.h"
#include "app/main_window.h"
#include "app/qt/alert_view.h"
#include "app/qt/qt_view.h"
#include "app/qt/small_dialogs.h"
#include "platform/hid_backend.h"
#include "platform/inhibit.h"
#include "card/card_session.h"
#include "update/upgrade_run.h"
#include "history/history_path.h"
#include "history/history_store.h"
#include "log/clock.h"
#include "log/log.h"
#include "res/ui_phrases.h"
#include "res/ui_text.h"
#include "update/fpga_check.h"
#include "update/image_check.h"
#include "update/image_file.h"
#include "update/transfer_progress.h"
#include "update/upgrade_end.h"
#include "update/verify.h"
#include "app/upgrade_front.h"
#include "update/workflow.h"

namespace kestrel::qt {

std::shared_ptr<void> hold_host_for_upgrade() {
  return std::make_shared<platform::Inhibitor>(platform::inhibit_shutdown_and_sleep("upgrading a capture card"));
}

namespace {

// The desktop program's history, opened at its first upgrade ($KESTREL_HISTORY, else the XDG
// state folder), and again should that place have changed since (the History dialog reads it from
// there).
history::HistoryStore& window_history() {
  static std::string opened;
  static history::HistoryStore store;
  const std::string path = history::resolve_history_path().path;
  if (path != opened || opened.empty()) {
    store = history::HistoryStore::open(path);
    opened = path;
  }
  return store;
}

// A chosen file the upgrade may go on with. USB-controller images meet the match check instead.
// An FPGA file must be readable, and one without a bitstream's marks would leave the card without
// its logic, so it goes on only when the user says so; the question defaults to No.
bool file_goes_on(uint16_t kind, const std::string& path, const ImageFile& img, QWidget* parent) {
  if (kind != UPGRADE_KIND_FPGA) return true;
  const FpgaImageCheck check = check_fpga_image(img.data());
  if (check.ok) return true;
  // One language throughout: the question, the reason and the buttons.
  const bool zh = ui_text == ui_text_zh;
  const QString text = zh ? QStringLiteral("%1\n\n该文件不像FPGA逻辑文件: %2\n是否强制升级?")
                          : QStringLiteral("%1\n\nThis file does not look like FPGA logic: %2\nWrite it anyway?");
  QMessageBox box(QMessageBox::Question, QStringLiteral("kestrel"),
                  text.arg(QString::fromStdString(path), QString::fromStdString(zh ? check.reason_zh : check.reason)),
                  QMessageBox::Yes | QMessageBox::No, parent);
  auto phrase = [](std::string_view zh_text) {
    const std::string_view t = ui_phrase(zh_text);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
  };
  box.button(QMessageBox::Yes)->setText(phrase("是(&Y)"));
  box.button(QMessageBox::No)->setText(phrase("否(&N)"));
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

void run_window_upgrade(uint32_t id, WindowPresenter& window, QWidget* parent) {
  const uint16_t kind = id == ids::BTN_USB_FIRMWARE ? UPGRADE_KIND_USB : UPGRADE_KIND_FPGA;
  if (window.upgrade_holds_card()) return;  // one upgrade at a time (the buttons are off meanwhile)
  // A new upgrade ends the wait for the last one's card: its row says so.
  window.end_run("superseded");
  auto* view = qobject_cast<QtView*>(parent);

  UpgradeHooks hooks;
  hooks.show_alert = [](const AlertRequest& r) { return show_alert_dialog(r); };
  // The phase and time left beside the bar, estimated as kestrelctl estimates them, from the
  // transfer's first report on.
  auto transfer_began_ns = std::make_shared<uint64_t>(0);
  hooks.progress = [&window, transfer_began_ns](UpgradePhase phase, int percent) {
    const uint64_t now = clock_now_ns();
    if (!*transfer_began_ns || percent == 0) *transfer_began_ns = now;
    const TransferEstimate e = estimate_transfer(now - *transfer_began_ns, percent, 0);
    window.view().set_progress_text(ids::PROGRESS,
                                    progress_text(progress_stage(phase), e.seconds_left, ui_text == ui_text_zh));
  };
  hooks.hold_host = [] { return hold_host_for_upgrade(); };
  // An FPGA file must be readable, and one without a bitstream's marks is written only when the
  // user says so.
  auto self = std::make_shared<UpgradeRun*>(nullptr);
  hooks.accept_file = [self, kind, parent](uint16_t, const std::string& path, const ImageFile& img) {
    if (file_goes_on(kind, path, img, parent)) return true;
    if (*self) (*self)->declined_because("not an FPGA bitstream");
    return false;
  };

  UpgradeRun::Told told;
  told.message = [&window](const std::string& m) { window.tell(m); };
  told.countdown = [&window](int percent) { window.show_restart_wait(percent); };
  told.watch = [&window](UpgradeEnd& end) { window.session().watch_return(end); };
  told.verdict_words = [](const VerifyReport& r) { return upgrade_end_message(r, ui_text == ui_text_zh); };

  // The window holds the run from here: from the claim on, the timer, the device changes and the
  // card's events see that an upgrade holds the card, the file dialog's time included.
  UpgradeRun* run = window.hold_run(std::make_unique<UpgradeRun>(
      window.card().upgrade_card(), window_history(), window.card().history_identity(),
      window.view().text(ids::VERSION_TEXT), kind, std::make_unique<WindowUpgradeFront>(window), std::move(hooks),
      std::move(told)));
  if (!run) return;
  *self = run;
  // Nothing else reaches the card from the window while the run holds it: on the HID download
  // path the card lock (0x21) and the window lock (0x81) are taken before the file dialog opens,
  // and the card written is the card selected at the click, whatever is plugged or pulled while
  // the user chooses.
  if (view) view->set_busy(true);
  if (run->begin()) {
    const std::string path = window.view().open_file_dialog(run->file_filter());
    // The file is read once, after the dialog and before anything further reaches the card.
    std::string unreadable;
    std::shared_ptr<const ImageFile> image = path.empty() ? nullptr : ImageFile::load_shared(path, &unreadable);
    run->choose(path, std::move(image), unreadable);
  }
  // The window's timer ticks the run from here: the transfer, the locks back, the wait for the
  // card and the verdict. The window is busy for as long as the run holds the card. A run that
  // ended at its start (busy, cancelled, refused) is dropped now.
  window.tick_run();
  if (view) view->set_busy(window.upgrade_holds_card());
}

}  // namespace kestrel::qt
