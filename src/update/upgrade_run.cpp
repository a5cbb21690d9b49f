#include "update/upgrade_run.h"

#include <algorithm>
#include <climits>

#include "log/log.h"

namespace kestrel {

UpgradeRun::UpgradeRun(const UpgradeCard& card, history::HistoryStore& store, history::CardIdentity identity,
                       std::string version_before, uint16_t kind, std::unique_ptr<UpgradeFront> front,
                       UpgradeHooks hooks, Told told)
    : store_(store),
      identity_(std::move(identity)),
      version_before_(std::move(version_before)),
      kind_(kind),
      told_(std::move(told)),
      front_(front ? std::move(front) : std::make_unique<UpgradeFront>()),
      workflow_(card, *front_, std::move(hooks)) {
  UpgradeHooks& h = workflow_.hooks();
  // The attempt goes on record when its file, as read once, goes on (or is turned down by the
  // front end): before anything is written to the card.
  h.accept_file = [this, accept = std::move(h.accept_file)](uint16_t k, const std::string& path, const ImageFile& img) {
    begin_record(path, &img);
    return !accept || accept(k, path, img);
  };
  // The match check's question and the user's answer, for the record.
  h.show_alert = [this, ask = std::move(h.show_alert)](const AlertRequest& r) {
    const bool go = ask && ask(r);
    if (end_) end_->asked(r, go);
    return go;
  };
}

UpgradeRun::~UpgradeRun() {
  // A run dropped while it holds the card (its window closing) ends as interrupted: the transfer
  // runs to its end first, the locks go back, the row is finished.
  if (stage_ != Stage::Done) interrupt("interrupted");
}

void UpgradeRun::begin_record(const std::string& path, const ImageFile* image) {
  if (end_) return;
  end_.emplace(store_, identity_, kind_, path, image, version_before_, [this](const std::string& m) { tell(m); });
}

bool UpgradeRun::begin() {
  if (workflow_.begin(kind_)) return true;
  // Busy: nothing was sent, nothing is on record (no file was chosen). Told before the run ends:
  // a modal box runs the front end's loop, which drops a run that has ended.
  workflow_.finish();
  tell(workflow_.last().busy);
  stage_ = Stage::Done;
  return false;
}

void UpgradeRun::choose(const std::string& path, std::shared_ptr<const ImageFile> image, const std::string& unreadable) {
  if (stage_ != Stage::Choosing) return;
  if (workflow_.take_file(path, std::move(image), unreadable) && workflow_.start_transfer()) {
    stage_ = Stage::Transferring;
    return;
  }
  transfer_over();
}

void UpgradeRun::poll() {
  // A modal box the run opens (the end of the transfer, the verdict) runs the front end's loop,
  // whose timer and device changes poll again: that look waits for this one to end.
  if (polling_) return;
  polling_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{polling_};
  switch (stage_) {
    case Stage::Transferring:
      if (workflow_.poll_transfer()) transfer_over();
      break;
    case Stage::Returning: poll_return(); break;
    case Stage::Choosing:
    case Stage::Done: break;
  }
}

void UpgradeRun::transfer_over() {
  // Locks back and the card unlocked, after "OK!" or "FAILED!" was said.
  workflow_.finish();
  const UpgradeOutcome& o = workflow_.last();
  // A file the workflow refused itself (unreadable, empty, past the path's limit, a boot image
  // the controller would not start): nothing was written, and the user is told why.
  if (!o.refusal.empty()) tell(o.refusal);
  if (!o.busy.empty()) tell(o.busy);
  // Refused before the attempt went on record: it is recorded now, with the reason.
  if (!o.refusal.empty() && !end_) begin_record(o.file, o.image.get());
  if (!end_) {  // no file was chosen: no attempt
    stage_ = Stage::Done;
    return;
  }
  end_->took(o);
  end_->finish(!o.refusal.empty() ? o.refusal
               : o.transferred    ? (o.ok ? "waiting for the card to restart"
                                          : "FAILED! (result " + std::to_string(o.result) + ")")
               : o.accepted && !o.file_refused ? "the transfer did not run"
               : declined_.empty()             ? "declined"
                                               : declined_);
  if (!o.ok || !told_.watch) {
    stage_ = Stage::Done;
    return;
  }
  // "OK!" says the card took the image; whether it runs it shows once it is back.
  stage_ = Stage::Returning;
  was_away_ = false;
  shown_s_ = 0;
  told_.watch(*end_);
  log_printf(LOG_TRACE, " msg : upgrade end: waiting for the card to restart\r\n");
}

void UpgradeRun::device_removed() {
  if (stage_ != Stage::Returning || !end_ || !end_->return_watch()) return;
  // It left to restart (or the user unplugged it to replug it).
  if (end_->return_watch()->phase() != ReturnWatch::Phase::Away) end_->gone();
}

void UpgradeRun::poll_return() {
  if (!end_ || !end_->return_watch()) {
    stage_ = Stage::Done;
    return;
  }
  UpgradeEnd& end = *end_;
  const ReturnWatch& watch = *end.return_watch();
  if (end.poll()) {
    if (replug_ && watch.stayed()) return;  // still no replug: nothing new to tell
    verdict(watch.report());
    return;
  }
  if (watch.phase() != ReturnWatch::Phase::Away) return;
  if (!was_away_) {
    // It left to restart: the countdown starts.
    was_away_ = true;
    shown_s_ = 0;
    if (told_.countdown) told_.countdown(0);
  }
  // The countdown: the bar fills as the wait runs out, and a log line each second.
  const uint32_t left_s = watch.seconds_left();
  if (left_s != shown_s_) {
    shown_s_ = left_s;
    if (told_.countdown)
      told_.countdown(static_cast<int>(std::min<uint64_t>(watch.waited_ms() * 100 / watch.limit_ms(), 100)));
    log_printf(LOG_TRACE, " msg : waiting for the card to come back: %u s\r\n", left_s);
  }
}

void UpgradeRun::verdict(const VerifyReport& report) {
  // Copies: the replug's wait below starts the watch's report anew.
  const VerifyReport r = report;
  // The record's last word is the verdict; a record still not written is said again with it.
  const bool said = !end_->history_failure().empty();
  if (!end_->finish(r.summary()) && said) tell(end_->history_failure());
  const bool replug = r.end == VerifiedEnd::RestartNeeded && kind_ == UPGRADE_KIND_USB && end_->needs_replug();
  if (replug) {
    // Told "restart needed", the wait goes on, without a limit, for the user's replug.
    replug_ = true;
    was_away_ = false;
    end_->wait_for_replug(UINT32_MAX);
  }
  if (told_.countdown) told_.countdown(-1);
  if (r.end == VerifiedEnd::RestartNeeded) log_printf(LOG_TRACE, " msg : %s\r\n", RESTART_ADVICE);
  if (told_.verdict_words) tell(told_.verdict_words(r));
  // Ended only now: the box above ran the front end's loop, which drops a run that has ended.
  if (!replug) stage_ = Stage::Done;
}

void UpgradeRun::interrupt(const std::string& why) {
  if (stage_ == Stage::Done) return;
  const bool transfer_ran = stage_ == Stage::Transferring;
  // The transfer goes on to its end: the workflow's finish waits for its thread.
  if (stage_ == Stage::Choosing || stage_ == Stage::Transferring) {
    told_.watch = nullptr;  // nothing is waited for
    transfer_over();
  }
  if (end_ && stage_ == Stage::Returning) {
    end_->stop("nothing: " + why);
    end_->finish(why + " after OK!");
  } else if (end_ && transfer_ran && workflow_.last().ok) {
    end_->finish(why + " after OK!");
  }
  stage_ = Stage::Done;
}

}  // namespace kestrel
