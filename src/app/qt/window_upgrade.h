// The window's two upgrade buttons (1002, 1003): the upgrade workflow with the window locked
// against every other command, the FPGA file check, the record in the upgrade history, and the
// wait for the card's verified end, as one run the window's timer ticks.
#pragma once

#include <cstdint>
#include <memory>

class QWidget;

namespace kestrel {
class WindowPresenter;
}

namespace kestrel::qt {

// Begins the upgrade of button `id` on the window's current card (the claim, on the HID download
// path the locks, the file dialog, the file read once and judged) and hands the run to the window,
// whose timer takes it on from there.
void run_window_upgrade(uint32_t id, WindowPresenter& window, QWidget* parent);

// The host kept from shutting down or sleeping while a transfer runs (logind's inhibitor lock,
// where there is one); released when the returned object goes.
std::shared_ptr<void> hold_host_for_upgrade();

}  // namespace kestrel::qt
