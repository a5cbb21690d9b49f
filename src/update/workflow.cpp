/*
 * Carries one card upgrade from claim to unlock, over one of two paths: a flash channel that the
 * board table names a file filter for, or a HID download. begin resets the outcome, takes an
 * exclusive claim, picks the path and, for the HID download, locks the card at once. take_file
 * then judges the image and, on the flash path, locks and copies it into an aligned job block.
 * start_transfer starts a worker thread, poll_transfer watches its atomics and joins it, and
 * finish waits for the thread, restores the download lock, unlocks and releases everything. Every
 * step records into last_, which callers read as the attempt's UpgradeOutcome; upgrade and
 * complete run the same sequence blocking.
 */
#include "update/workflow.h"

#include "update/image_file.h"
#include "update/image_limits.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "boards/board.h"
#include "boards/control.h"
#include "devlink/hid_link.h"
#include "log/clock.h"
#include "log/log.h"
#include "platform/card_claim.h"

namespace kestrel {

// Picks the phase from the engine's counters. With length 1000: erased 400 and written 0 gives
// Erase 400/1000; erased 1000 and written 0 gives Write 0/1000; written 1000 begins Verify.
void flash_steps(TransferSteps& steps, uint32_t erased, uint32_t written, uint32_t length) {
  if (written >= length) steps.begin(UpgradePhase::Verify);
  else if (erased >= length || written > 0) steps.done(UpgradePhase::Write, written, length);
  else steps.done(UpgradePhase::Erase, erased, length);
}

// ---- FlashJobBlock ---------------------------------------------------------------------------

FlashJobBlock::~FlashJobBlock() {
  // The job was placement-constructed in base_, so its destructor is run by hand before the
  // aligned delete. The delete uses the same alignment as the new in allocate.
  if (job_) job_->~FlashJob();
  if (base_) ::operator delete(base_, std::align_val_t{kAlign});
}

// A second allocate first destroys the old job and frees its block, so only one block is ever
// held.
bool FlashJobBlock::allocate(uint32_t capacity) {
  if (base_) {
    job_->~FlashJob();
    ::operator delete(base_, std::align_val_t{kAlign});
    base_ = nullptr;
    job_ = nullptr;
  }
  // Image, its zero byte and 255 bytes of 0xFF, rounded up to the alignment.
  const uint64_t tail = (static_cast<uint64_t>(capacity) + FLASH_PAGE + kAlign - 1) / kAlign * kAlign;
  // The first two kAlign-sized parts hold the job record and its work area; the image follows
  // them.
  const uint64_t size = 2 * kAlign + tail;
  // This matters only where size_t is narrower than 64 bits.
  if (size > SIZE_MAX) return false;
  // The nothrow form returns null instead of throwing, so an image too large for memory makes
  // allocate return false.
  void* p = ::operator new(static_cast<size_t>(size), std::align_val_t{kAlign}, std::nothrow);
  if (!p) return false;
  base_ = static_cast<uint8_t*>(p);
  size_ = static_cast<size_t>(size);
  capacity_ = capacity;
  std::memset(base_, 0, 2 * kAlign);  // job record and work area zeroed
  job_ = new (base_) FlashJob();
  job_->work = work();
  job_->image = image();
  return true;
}

// ---- UpgradeWorkflow -------------------------------------------------------------------------

UpgradeWorkflow::UpgradeWorkflow(const UpgradeCard& card, UpgradeFront& front, UpgradeHooks hooks)
    : card_(card), front_(front), hooks_(std::move(hooks)) {}

void UpgradeWorkflow::pump() {
  if (hooks_.pump) hooks_.pump();
}

void UpgradeWorkflow::idle(uint32_t ms) {
  if (hooks_.idle)
    hooks_.idle(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A start_thread hook replaces std::thread. Without one, a system_error from the thread
// constructor means no thread started, and start returns false.
bool UpgradeWorkflow::start(std::thread& t, std::function<void()> body) {
  if (hooks_.start_thread) return hooks_.start_thread(t, std::move(body));
  try {
    t = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Without a download_lock hook, nothing is changed and 0 is reported, which finish later hands
// back unchanged.
int UpgradeWorkflow::download_lock(int mode) { return card_.download_lock ? card_.download_lock(mode) : 0; }

// Repeated looks with an unchanged phase and percent report nothing. The front end hears only
// percent changes; the progress hook also hears phase changes.
void UpgradeWorkflow::tell(Shown& shown, const TransferSteps& steps) {
  const UpgradePhase phase = steps.phase();
  const int percent = steps.percent();
  if (phase == shown.phase && percent == shown.percent) return;
  if (percent != shown.percent) front_.transfer_progress(percent);
  shown = {phase, percent};
  if (hooks_.progress) hooks_.progress(phase, percent);
}

ImageCheckContext UpgradeWorkflow::check_context(std::span<uint8_t> work) {
  return ImageCheckContext{*card_.link, card_.registry, work, hooks_.show_alert};
}

// Only result 0 counts as ok. Any result marks the transfer as run.
void UpgradeWorkflow::finish_transfer(int32_t result) {
  last_.transferred = true;
  last_.result = result;
  last_.ok = result == 0;
  front_.transfer_ends(result);
}

bool UpgradeWorkflow::take_image(uint16_t kind, UpgradePath path) {
  std::string why;
  last_.image = image_;
  if (!image_) why = unreadable_.empty() ? "cannot read " + file_ : unreadable_;
  else if (image_->empty()) why = file_ + " is empty";
  else why = upgrade_image_refusal(path, kind, file_, image_->data());
  if (why.empty()) return true;
  log_printf(LOG_TRACE, " war : %s\r\n", why.c_str());
  last_.file_refused = true;
  last_.refusal = std::move(why);
  return false;
}

// A refusal from the hook sets file_refused but leaves refusal empty, which tells it apart from
// the workflow's own refusal. This is called only after take_image accepted, so image_ is set.
bool UpgradeWorkflow::file_accepted(uint16_t kind) {
  if (!hooks_.accept_file || hooks_.accept_file(kind, file_, *image_)) return true;
  last_.file_refused = true;
  return false;
}

// When begin fails (stop, or a busy card), finish still runs to drop whatever begin left behind.
void UpgradeWorkflow::upgrade(uint16_t kind, const std::string& path, std::shared_ptr<const ImageFile> image,
                              const std::string& unreadable) {
  if (begin(kind)) {
    complete(path, std::move(image), unreadable);
    return;
  }
  finish();
}

void UpgradeWorkflow::complete(const std::string& path, std::shared_ptr<const ImageFile> image,
                               const std::string& unreadable) {
  // finish runs whether the file was taken or not, so a refused or cancelled file still releases
  // the locks and the claim.
  if (take_file(path, std::move(image), unreadable) && start_transfer()) run_to_end();
  finish();
}

bool UpgradeWorkflow::begin(uint16_t kind) {
  // Each attempt starts from a blank outcome, so nothing from an earlier attempt leaks into this
  // one.
  last_ = UpgradeOutcome{};
  kind_ = kind;
  if (hooks_.stop && hooks_.stop()) {
    last_.stopped = true;
    return false;
  }
  // The card is this program's alone from before the first frame to after the unlock: no other
  // Kestrel program's request can fall between the upgrade's, nor a second upgrade start.
  const qhidev* dev = card_.link->current();
  platform::ClaimHolder other;
  // The claim comes from the current device's handle. A held claim is released only by finish.
  claim_ = std::make_unique<platform::ExclusiveClaim>(dev && dev->handle ? dev->handle->claim() : nullptr, &other);
  if (!claim_->ok()) {
    claim_.reset();
    last_.busy = "card busy: " + other.text();
    log_printf(LOG_TRACE, " war : %s\r\n", last_.busy.c_str());
    return false;
  }
  FileFilterAnswer filter;
  if (flash_channel_filter(kind, filter)) {
    // The flash channel locks nothing before its file goes on: a cancelled choice sends nothing.
    last_.path = UpgradePath::FlashChannel;
    return true;
  }
  // The HID download locks the card before the file is chosen.
  last_.path = UpgradePath::HidDownload;
  // The log line differs by kind only; the lock is the same for both.
  lock(kind == UPGRADE_KIND_USB ? " msg : download images and lock(%d)\r\n" : " msg : download fpga logical and lock(%d)\r\n");
  return true;
}

void UpgradeWorkflow::lock(const char* message) {
  // Idempotent: a second call neither locks nor saves again, so saved_lock_ keeps the value from
  // the first call.
  if (locked_) return;
  const int r = card_lock(*card_.link, card_.lock_page);
  // The lock's result is kept for card_unlock in finish.
  last_.lock_result = lock_result_ = r;
  log_printf(LOG_TRACE, message, r);
  // The answer to download_lock(1) is what finish hands back to download_lock.
  saved_lock_ = download_lock(1);
  locked_ = true;
}

bool UpgradeWorkflow::take_file(const std::string& path, std::shared_ptr<const ImageFile> image,
                                const std::string& unreadable) {
  // The file is stored before any check, so finish and the outcome see it even when this call
  // refuses it.
  file_ = path;
  image_ = std::move(image);
  unreadable_ = unreadable;
  // A file is taken only after a successful begin and while no transfer runs.
  if (!claim_ || last_.path == UpgradePath::None || running_ != Running::None) return false;
  // No file chosen: nothing more is sent (the HID path unlocks in finish()).
  if (file_.empty()) return false;
  last_.file_chosen = true;
  last_.file = file_;
  return last_.path == UpgradePath::FlashChannel ? take_for_flash_channel() : take_for_hid_download();
}

bool UpgradeWorkflow::take_for_hid_download() {
  bool go = take_image(kind_, UpgradePath::HidDownload) && file_accepted(kind_);
  if (go && kind_ == UPGRADE_KIND_USB) {
    ImageCheckContext ctx = check_context(card_.check_page);
    // Only USB-controller images get the match check, here over the card's check page.
    go = check_usb_image_bytes(ctx, *image_);
  }
  last_.accepted = go;
  return go;
}

bool UpgradeWorkflow::take_for_flash_channel() {
  // Nothing locked, nothing sent for a file refused here.
  if (!take_image(kind_, UpgradePath::FlashChannel) || !file_accepted(kind_)) return false;
  const ImageFile& file = *image_;
  // The lock comes only after the file was accepted. A failure after this point leaves the lock
  // held until finish.
  lock(" msg : download images and lock(%d)\r\n");

  // The job block with the image.
  block_ = std::make_unique<FlashJobBlock>();
  if (file.size() > 0xFFFF0000u || !block_->allocate(file.size())) {
    // Without a block, start_transfer refuses, and accepted stays false.
    block_.reset();
    return false;
  }
  FlashJob& job = *block_->job();
  const uint32_t length = file.size();
  std::memcpy(job.image, file.begin(), length);
  job.image_length = length;
  job.image[length] = 0;
  // The zero byte and FLASH_PAGE - 1 bytes of 0xFF fit, because allocate reserved at least length
  // + FLASH_PAGE bytes.
  std::memset(job.image + length + 1, 0xFF, FLASH_PAGE - 1);
  job.image_kind = kind_;
  job.entry = card_.registry->current;
  job.owner = card_.owner;
  job.link = card_.link;
  job.start_time = clock_now_ns();

  // The match check for USB-controller images, over the job's work area.
  bool go = true;
  // The check runs over the job's own work area, not the card's check page.
  if (kind_ == UPGRADE_KIND_USB) {
    ImageCheckContext ctx = check_context(std::span<uint8_t>(job.work, block_->work_size()));
    go = check_usb_image_buffer(ctx, job.entry, job.image, length);
  }
  last_.accepted = go;
  return go;
}

bool UpgradeWorkflow::start_transfer() {
  // A transfer starts at most once per accepted file.
  if (!last_.accepted || running_ != Running::None || last_.transferred) return false;
  // The stop hook gets a last say after the file was judged and before anything is written.
  if (hooks_.stop && hooks_.stop()) {
    last_.stopped = true;
    log_printf(LOG_TRACE, " war : upgrade stopped before its transfer began\r\n");
    return false;
  }
  if (last_.path == UpgradePath::FlashChannel) return block_ && start_flash();
  return image_ && start_download(kind_ == UPGRADE_KIND_USB ? &download_usb_image : &download_fpga_image);
}

// With nothing running it returns true, so a caller treats "no transfer" as already ended.
bool UpgradeWorkflow::poll_transfer() {
  switch (running_) {
    case Running::Download: return poll_download();
    case Running::Flash: return poll_flash();
    case Running::None: break;
  }
  return true;
}

// Blocks until the transfer ends. pump keeps the host's events moving between looks, and idle
// spaces the looks FLASH_POLL_MS apart.
void UpgradeWorkflow::run_to_end() {
  while (running_ == Running::Download) {
    pump();
    // Wait for the worker up to 100 ms.
    for (uint32_t waited = 0; !download_->finished.load(std::memory_order_acquire) && waited < DOWNLOAD_WAIT_MS;
         waited += FLASH_POLL_MS)
      idle(FLASH_POLL_MS);
    if (poll_download()) return;
  }
  while (running_ == Running::Flash) {
    pump();
    if (poll_flash()) return;
    idle(FLASH_POLL_MS);
  }
}

void UpgradeWorkflow::finish() {
  // The job and the card stay the transfer's until its thread has ended.
  run_to_end();
  if (locked_) {
    // The download lock back to what it was, the card unlocked.
    download_lock(saved_lock_);
    // Restores the download lock before unlocking the card, and unlocks with the result the lock
    // gave.
    const int u = card_unlock(*card_.link, lock_result_, card_.lock_page);
    last_.unlock_result = u;
    if (last_.path == UpgradePath::HidDownload && kind_ == UPGRADE_KIND_USB)
      log_printf(LOG_TRACE, " msg : download exit and unlock(%d)\r\n", u);
    locked_ = false;
  }
  block_.reset();
  download_.reset();
  steps_.reset();
  image_.reset();
  // The claim goes last, so the card stays this program's until after the unlock. A second finish
  // finds nothing running and nothing locked, and only resets members that are already empty.
  claim_.reset();
}

UpgradeWorkflow::~UpgradeWorkflow() { finish(); }

bool UpgradeWorkflow::flash_channel_filter(uint16_t kind, FileFilterAnswer& filter) {
  // Only for a card with the flash channel and a board that names a file filter for the kind
  // (the board table's answer: nothing goes to the card).
  HidLink& link = *card_.link;
  const qhidev* dev = link.current();
  // The device must carry the flash-channel flag, and the current board must have a descriptor
  // with a control, before the board table is asked.
  if (!dev || !(dev->link_flags & QHIDEV_F_FLASH_CHAN)) return false;
  BoardRegistry* reg = card_.registry;
  const BoardEntry* entry = reg ? reg->current : nullptr;
  if (!entry || !entry->descriptor || !entry->descriptor->control) return false;
  BoardContext control{link, card_.control_page};
  // The flash channel applies only when the board answers CTL_FILE_FILTER and the answer carries a
  // text.
  return board_control_current(*reg, control, CTL_FILE_FILTER, kind, &filter) && filter.text();
}

UpgradePath UpgradeWorkflow::path_for(uint16_t kind) {
  FileFilterAnswer filter;
  return flash_channel_filter(kind, filter) ? UpgradePath::FlashChannel : UpgradePath::HidDownload;
}

std::string UpgradeWorkflow::file_filter(uint16_t kind) {
  FileFilterAnswer filter;
  if (flash_channel_filter(kind, filter)) return filter.text();
  // Without a flash channel, the filter is fixed by kind.
  return kind == UPGRADE_KIND_USB ? FILTER_USB_IMAGE : FILTER_FPGA_IMAGE;
}

bool UpgradeWorkflow::start_download(DownloadFn download) {
  steps_ = std::make_unique<TransferSteps>(HID_DOWNLOAD_STEPS);
  shown_ = Shown{};
  download_ = std::make_unique<DownloadJob>();
  DownloadJob& job = *download_;
  job.owner = card_.owner;
  job.link = card_.link;
  job.image = image_->data();
  job.steps = steps_.get();
  job.download = download;

  front_.transfer_begins();
  if (hooks_.hold_host) host_held_ = hooks_.hold_host();
  // The lambda captures the job by reference. The job lives in download_ until finish, which first
  // waits for the thread.
  if (!start(thread_, [&job] { download_worker(&job); })) {
    host_held_.reset();
    last_.thread_failed = true;
    // A thread that cannot start is recorded as a transfer with result -1, so the outcome shows it
    // failed.
    finish_transfer(-1);
    return false;
  }
  // running_ is set only after a successful start, so poll_transfer never waits on a thread that
  // does not exist.
  running_ = Running::Download;
  if (hooks_.progress) hooks_.progress(shown_.phase, shown_.percent);
  return true;
}

bool UpgradeWorkflow::poll_download() {
  if (!download_->finished.load(std::memory_order_acquire)) {
    tell(shown_, *steps_);
    return false;
  }
  // The thread is joined only after finished is set.
  thread_.join();
  running_ = Running::None;
  tell(shown_, *steps_);  // where the worker got to, if the last look missed it
  host_held_.reset();
  finish_transfer(download_->result);
  return true;
}

bool UpgradeWorkflow::start_flash() {
  FlashJob& job = *block_->job();
  // done is cleared and a failure result preset before the thread starts, so a look never reads a
  // stale completion.
  job.done.store(0, std::memory_order_relaxed);
  job.result = FLASH_OPEN_FAILED;
  if (hooks_.hold_host) host_held_ = hooks_.hold_host();
  const bool started = start(thread_, [&job] { flash_job_run(&job); });
  front_.transfer_begins();
  if (!started) {
    host_held_.reset();
    last_.thread_failed = true;
    finish_transfer(FLASH_OPEN_FAILED);
    return false;
  }
  running_ = Running::Flash;
  // The steps are made only after the thread started. A failed start never reaches poll_flash.
  steps_ = std::make_unique<TransferSteps>(FLASH_CHANNEL_STEPS);
  shown_ = Shown{};
  last_q_ = 0;
  if (hooks_.progress) hooks_.progress(shown_.phase, shown_.percent);
  return true;
}

bool UpgradeWorkflow::poll_flash() {
  FlashJob& job = *block_->job();
  // Both counters are read before done is checked. After the join they are read again, so the
  // final display uses the last counts.
  const uint32_t e = job.erased.load(std::memory_order_relaxed);
  const uint32_t w = job.written.load(std::memory_order_relaxed);
  if (!job.done.load(std::memory_order_acquire)) {
    flash_steps(*steps_, e, w, job.image_length);
    const uint32_t q = steps_->hundredths();
    if (q != last_q_) {
      log_printf(LOG_TRACE, " %u.%02u\r", q / 100, q % 100);
      last_q_ = q;
    }
    tell(shown_, *steps_);
    return false;
  }
  thread_.join();
  running_ = Running::None;
  // Where the engine got to, when the last look did not see it (a verify after a complete write
  // shows as verify at 100 %).
  flash_steps(*steps_, job.erased.load(std::memory_order_relaxed), job.written.load(std::memory_order_relaxed),
              job.image_length);
  tell(shown_, *steps_);
  host_held_.reset();
  // A FLASH_PARTITION result also carries the partition size into the outcome.
  if (job.result == FLASH_PARTITION) last_.partition_size = job.partition_size;
  finish_transfer(job.result);
  return true;
}

// Shows progress for a flash job run elsewhere, using local steps and shown state, and blocks
// until done. It neither joins a thread nor records a result.
void UpgradeWorkflow::watch_flash_job(FlashJob& job) {
  TransferSteps steps(FLASH_CHANNEL_STEPS);
  Shown shown;
  uint32_t last_q = 0;
  if (hooks_.progress) hooks_.progress(shown.phase, shown.percent);
  for (;;) {
    pump();
    const uint32_t e = job.erased.load(std::memory_order_relaxed);
    const uint32_t w = job.written.load(std::memory_order_relaxed);
    if (job.done.load(std::memory_order_acquire)) break;
    flash_steps(steps, e, w, job.image_length);
    const uint32_t q = steps.hundredths();
    if (q != last_q) {
      log_printf(LOG_TRACE, " %u.%02u\r", q / 100, q % 100);
      last_q = q;
    }
    tell(shown, steps);
    idle(FLASH_POLL_MS);
  }
  // Where the engine got to, when the last round did not see it (a verify after a complete write
  // shows as verify at 100 %).
  flash_steps(steps, job.erased.load(std::memory_order_relaxed), job.written.load(std::memory_order_relaxed),
              job.image_length);
  // This last update shows where the engine ended, using the counts read after done was seen.
  tell(shown, steps);
}

}  // namespace kestrel
