// The main window over its current card: construction, initialisation, command routing, and what
// the card's state looks like in the controls.
#include "app/main_window.h"

#include "app/ids.h"
#include "log/log.h"
#include "res/ui_text.h"
#include "update/transfer_progress.h"
#include "update/verify.h"

#include <algorithm>

namespace kestrel {

namespace {

// Pairs a control id with an index into ui_text; the controls' captions are set from the currently
// selected text table at initialisation, not from resources.
struct RuntimeText {
  uint32_t id;
  int text;
};
// Entries whose control the view lacks are skipped when the texts are set in on_init_dialog, so
// one table serves views with fewer controls.
constexpr RuntimeText kRuntimeTexts[] = {
    {ids::CAPTION_UVC, 2},        {ids::CAPTION_TARGET_VERSION, 3}, {ids::HOLD_BOX, 4},
    {ids::CAPTION_DEFAULT_SIZE, 6}, {ids::CAPTION_OUTPUT_PORT, 7},  {ids::CAPTION_UPGRADE, 8},
    {ids::HALF_RATE_BOX, 9},      {ids::CAPTION_OUTPUT_MODE, 10},   {ids::BTN_USB_FIRMWARE, 13},
    {ids::BTN_FPGA_FIRMWARE, 14}, {ids::BTN_LOCK, 15},              {ids::BTN_1005, 11},
    {ids::BTN_VIDEO_PROPS, 12},   {ids::BTN_EXIT, 39}};

// The window's command id of each of the card's events: they wait in the window's queue behind
// what the user did before them.
constexpr struct {
  CardEvent event;
  uint32_t id;
} kEventCommands[] = {{CardEvent::CardText, ids::ID_DEV_TEXT_EVENT},
                      {CardEvent::StatusChange, ids::ID_DEV_INTR_EVENT},
                      {CardEvent::FrameTiming, ids::ID_MONITOR_QUERY},
                      {CardEvent::StdView, ids::ID_STDVIEW_EVENT},
                      {CardEvent::StatusRefresh, ids::ID_STATUS_REFRESH}};

// The list is cleared before refilling, so refreshing the same list again does not duplicate its
// items; an empty vector leaves it empty.
void fill_list(DialogView& view, uint32_t id, const std::vector<std::string>& items) {
  view.reset_items(id);
  for (const std::string& item : items) view.add_item(id, item);
}

}  // namespace

// Card events do not reach the session directly: each is posted as its command id, comes back
// through on_command, and is mapped back to its CardEvent there. The session is also told to stay
// off the card while an upgrade holds it.
WindowPresenter::WindowPresenter(DialogView& view, qhidev_list& list) : view_(view), session_(list) {
  session_.observe(this);
  session_.held_while([this] { return upgrade_holds_card(); });
  session_.deliver_events_with([this](CardEvent event) {
    for (const auto& e : kEventCommands)
      if (e.event == event) view_.post_command(e.id);
  });
}

// The 0..100 progress range matches the percentages that show_restart_wait passes. The runtime
// texts are applied after session_.init().
void WindowPresenter::on_init_dialog() {
  if (view_.has_control(ids::REG_COUNT)) view_.set_text(ids::REG_COUNT, "1");
  view_.set_progress_range(ids::PROGRESS, 0, 100);
  session_.init();
  for (const RuntimeText& t : kRuntimeTexts)
    if (view_.has_control(t.id)) view_.set_text(t.id, ui_text[t.text]);
}

// Routing order decides ownership. Diagnostic commands are tried first, then the card-event ids,
// then the video panel. An id found in more than one place goes to the first handler that claims
// it.
bool WindowPresenter::on_command(uint32_t id) {
  if (on_diag_command(id)) return true;
  for (const auto& e : kEventCommands)
    if (e.id == id) {
      session_.handle(e.event);
      return true;
    }
  return on_video_command(id);
}

// Copies the user's current choices from the controls into the shown state. The four list
// selections go through CardSession::choose with each list's item count, and the two check boxes
// are read directly.
void WindowPresenter::read_choices(CardShown& shown) const {
  CardSession::choose(shown.card, view_.selection(ids::CARD_LIST), shown.cards.size());
  CardSession::choose(shown.input, view_.selection(ids::INPUT_LIST), shown.inputs.size());
  CardSession::choose(shown.default_size, view_.selection(ids::DEFAULT_SIZE_LIST), shown.default_sizes.size());
  CardSession::choose(shown.output_port, view_.selection(ids::OUTPUT_PORT_LIST), shown.output_ports.size());
  shown.half_rate = view_.checked(ids::HALF_RATE_BOX);
  shown.hold = view_.checked(ids::HOLD_BOX);
}

bool WindowPresenter::input_list_open() const { return view_.dropped_down(ids::INPUT_LIST); }

// Each Shown value refreshes only its own controls from the session's shown state. Refilling a
// list is always followed by setting its selection again.
void WindowPresenter::show(Shown what) {
  const CardShown& s = session_.shown();
  switch (what) {
    case Shown::CardList:
      fill_list(view_, ids::CARD_LIST, s.cards);
      view_.select(ids::CARD_LIST, s.card);
      break;
    case Shown::Card: view_.select(ids::CARD_LIST, s.card); break;
    case Shown::Lists:
      fill_list(view_, ids::INPUT_LIST, s.inputs);
      fill_list(view_, ids::DEFAULT_SIZE_LIST, s.default_sizes);
      view_.select(ids::DEFAULT_SIZE_LIST, s.default_size);
      fill_list(view_, ids::OUTPUT_PORT_LIST, s.output_ports);
      view_.select(ids::OUTPUT_PORT_LIST, s.output_port);
      view_.enable(ids::OUTPUT_PORT_LIST, s.output_port_choice);
      break;
    case Shown::Input: view_.select(ids::INPUT_LIST, s.input); break;
    case Shown::DefaultSize: view_.select(ids::DEFAULT_SIZE_LIST, s.default_size); break;
    case Shown::OutputPort: view_.select(ids::OUTPUT_PORT_LIST, s.output_port); break;
    case Shown::HalfRate: view_.set_check(ids::HALF_RATE_BOX, s.half_rate); break;
    case Shown::Hold:
      // Both the hold box's caption and its check mark follow s.hold. The caption uses text 5 when
      // held and text 4 otherwise.
      view_.set_text(ids::HOLD_BOX, ui_text[s.hold ? 5 : 4]);
      view_.set_check(ids::HOLD_BOX, s.hold);
      break;
    case Shown::Locked:
      // While the input is locked, the hold box and the input list are disabled, and the lock
      // button's caption switches between texts 15 and 16.
      view_.enable(ids::HOLD_BOX, !session_.input_locked());
      view_.enable(ids::INPUT_LIST, !session_.input_locked());
      view_.set_text(ids::BTN_LOCK, ui_text[session_.input_locked() ? 15 : 16]);
      break;
    case Shown::Color: refresh_color_buttons(); break;
    case Shown::Version: view_.set_text(ids::VERSION_TEXT, s.version); break;
    case Shown::SignalFormat: view_.set_text(ids::FORMAT_LABEL, s.signal_format); break;
    case Shown::Title: view_.set_title(s.title); break;
    case Shown::DebugChannel:
      if (view_.has_control(ids::BTN_DEBUG_1061))
        view_.set_text(ids::BTN_DEBUG_1061, session_.debug_channel_on() ? QZDBG_CAPTION_ON : QZDBG_CAPTION_OFF);
      break;
  }
}

// The same five controls are disabled while busy and re-enabled when busy is false.
void WindowPresenter::show_busy(bool busy) {
  for (uint32_t id : {ids::BTN_USB_FIRMWARE, ids::BTN_FPGA_FIRMWARE, ids::CARD_LIST, ids::HALF_RATE_BOX, ids::DEFAULT_SIZE_LIST})
    view_.enable(id, !busy);
}

// A negative percent hides the bar and stops there. Otherwise the bar shows the percent.
void WindowPresenter::show_restart_wait(int percent) {
  view_.show(ids::PROGRESS, percent >= 0);
  if (percent < 0) return;
  view_.set_progress(ids::PROGRESS, percent);
  // The bar fills as the wait runs out: what is left of it is the time left.
  const double left_s = RESTART_RETURN_WAIT_MS / 1000.0 * (100 - std::min(percent, 100)) / 100.0;
  // At percent 40, the time left is 60% of RESTART_RETURN_WAIT_MS, in seconds. Any percent of 100
  // or more gives 0. The text's language follows whether ui_text is the Chinese table.
  view_.set_progress_text(ids::PROGRESS, progress_text(ProgressStage::WaitCard, left_s, ui_text == ui_text_zh));
}

void WindowPresenter::tell(const std::string& message) {
  // Once quitting, messages are written to the log instead of opening a box.
  if (quitting_) {
    log_printf(0, " msg : %s\r\n", message.c_str());
    return;
  }
  view_.message_box(message);
}

// A null run, or a second run while one is held, is refused. The refused run is destroyed when
// this returns. runs_held_ counts only the runs that were accepted.
UpgradeRun* WindowPresenter::hold_run(std::unique_ptr<UpgradeRun> run) {
  if (!run || run_) return nullptr;
  run_ = std::move(run);
  ++runs_held_;
  return run_.get();
}

// run_ is checked again after poll, before it is reset. The return value reports whether a run is
// still held after this look.
bool WindowPresenter::tick_run() {
  if (!run_) return false;
  run_->poll();
  // Dropped once Done, never from inside one of its own looks (a box it opened runs the loop).
  if (run_ && run_->stage() == UpgradeRun::Stage::Done && !run_->looking()) run_.reset();
  return run_ != nullptr;
}

// Does nothing when no run is held, or while the run is inside one of its looks. Otherwise the run
// is interrupted with `why` and then dropped.
void WindowPresenter::end_run(const std::string& why) {
  if (!run_ || run_->looking()) return;
  run_->interrupt(why);
  run_.reset();
}

// After the removal is passed on, one tick lets a run that has reached Done be dropped at once.
void WindowPresenter::run_device_removed() {
  if (run_) run_->device_removed();
  tick_run();  // one look, with the removal taken in
}


}  // namespace kestrel
