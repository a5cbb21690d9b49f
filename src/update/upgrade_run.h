// One upgrade from the user's click to the verdict on the card that came back, as one object the
// front end's own loop ticks: poll() never blocks. It owns the workflow (and with it the
// transfer's worker thread, the claim and the locks), the attempt's history row and the wait for
// the card's return. The front end holds at most one run; while it holds the card (holds_card())
// nothing else of the front end's may reach it, and device changes wait.
//
//   UpgradeRun run(card, store, identity, version, kind, std::move(front), hooks, told);
//   if (run.begin()) {                        // claimed; HID path: card and window locked
//     const std::string path = file_dialog(run.file_filter());
//     run.choose(path, ImageFile::load_shared(path, &why), why);
//   }
//   // then from the loop's timer:            // the transfer, the locks back, the wait, the verdict
//   run.poll();
//   if (run.stage() == UpgradeRun::Stage::Done) drop(run);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "history/history_store.h"
#include "update/return_watch.h"
#include "update/upgrade_end.h"
#include "update/workflow.h"

namespace kestrel {

class UpgradeRun {
 public:
  enum class Stage : uint8_t {
    Choosing,      // claimed (and on the HID path locked): the file is being chosen and judged
    Transferring,  // the worker or the engine writes the card
    Returning,     // "OK!": waiting for the card to restart and come back (or for its replug)
    Done,          // the verdict is in, or there was nothing to wait for
  };

  // What the run tells its front end besides the workflow's own UpgradeFront.
  struct Told {
    // A message the user must read: a refused file, a busy card, the verdict, a history that
    // cannot be written.
    std::function<void(const std::string&)> message;
    // The wait for the returning card: how far it has run out in percent, -1 when not shown.
    std::function<void(int percent)> countdown;
    // The card is gone and coming back: the wait needs the front end's way of looking at the
    // bus. Called once, after "OK!" and the unlock; the run then watches with what it gives.
    std::function<void(UpgradeEnd& end)> watch;
    // The user's words for a verdict.
    std::function<std::string(const VerifyReport&)> verdict_words;
  };

  UpgradeRun(const UpgradeCard& card, history::HistoryStore& store, history::CardIdentity identity,
             std::string version_before, uint16_t kind, std::unique_ptr<UpgradeFront> front, UpgradeHooks hooks,
             Told told);
  ~UpgradeRun();
  UpgradeRun(const UpgradeRun&) = delete;
  UpgradeRun& operator=(const UpgradeRun&) = delete;

  // The claim, and on the HID download path the card and window locks, before the file is
  // chosen. False when another program holds the card: the user was told, the run is Done.
  bool begin();
  // The filter of the file dialog, for the path this upgrade takes (nothing is sent).
  std::string file_filter() { return workflow_.file_filter(kind_); }
  // The chosen file ("" when the dialog was cancelled), as read once. It is judged, put on record
  // and, when it goes on, its transfer started; a file that does not go on ends the run.
  void choose(const std::string& path, std::shared_ptr<const ImageFile> image, const std::string& unreadable = {});
  // Why a file turned down by the front end's own accept_file was not written, for the record.
  void declined_because(std::string why) { declined_ = std::move(why); }

  // One look: the transfer's progress and end, then the card's return. Never blocks.
  void poll();
  // A card went away (the front end's removal notification, after its rescan); the next poll()
  // takes it into the wait.
  void device_removed();
  // Ends the run early where it stands: a transfer under way runs to its end first (it must: a
  // half-written card would not start), then the wait for the card is stopped and the row says
  // so. The run is Done afterwards.
  void interrupt(const std::string& why);

  Stage stage() const { return stage_; }
  // The run holds the card: the file is being chosen or the transfer runs.
  bool holds_card() const { return stage_ == Stage::Choosing || stage_ == Stage::Transferring; }
  // A transfer is under way (what a signal must not cut short).
  bool transferring() const { return stage_ == Stage::Transferring; }
  // A look is under way further up the stack (a modal box it opened runs the front end's loop):
  // the run must not be dropped from inside it.
  bool looking() const { return polling_; }
  const UpgradeOutcome& outcome() const { return workflow_.last(); }
  // The attempt's record and wait; null before a file was taken.
  const UpgradeEnd* end() const { return end_ ? &*end_ : nullptr; }
  // The wait after "OK!" is for the user's replug (the card stayed, running its old firmware).
  bool waiting_for_replug() const { return replug_; }

 private:
  void begin_record(const std::string& path, const ImageFile* image);
  // The transfer has ended, or none is to run: the locks back, the row, what the user is told.
  void transfer_over();
  void poll_return();
  void verdict(const VerifyReport& report);
  void tell(const std::string& m) const {
    if (told_.message) told_.message(m);
  }

  history::HistoryStore& store_;
  history::CardIdentity identity_;
  std::string version_before_;
  uint16_t kind_;
  Told told_;
  std::unique_ptr<UpgradeFront> front_;
  UpgradeWorkflow workflow_;
  std::optional<UpgradeEnd> end_;
  Stage stage_ = Stage::Choosing;
  std::string declined_;
  bool replug_ = false;      // waiting for the user's replug after "restart needed"
  bool was_away_ = false;    // the card had left at the last look
  uint32_t shown_s_ = 0;     // the countdown's last second shown
  bool polling_ = false;     // a look is under way (a modal box it opened runs the loop)
};

}  // namespace kestrel
